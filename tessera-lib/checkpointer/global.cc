// The process-wide store.
#include <atomic>
#include <memory>
#include <utility>

#include "checkpointer/checkpointer.h"
#include "common/config.h"
#include "common/file/identifier.h"

namespace checkpointer {

namespace {

// Set once by Init during start-up and kept for the rest of the process:
// the fatal hook may still stop it while the process ends.
std::atomic<Checkpointer*> g_default{nullptr};

kit::Error NotInitialized() { return kit::Error::New("default checkpointer is not initialized"); }

}  // namespace

kit::Error Init(const std::string& data_dir, osenv::Env& env, const common::Checkpointer& settings) {
  Options opts;
  opts.data_dir = data_dir;
  opts.env = &env;
  opts.config = settings;
  opts.limit_threshold = [&settings] { return settings.LimitThreshold; };
  kit::Result<std::unique_ptr<Checkpointer>> cp = Checkpointer::Open(std::move(opts));
  if (!cp) return cp.error();
  file::GlobalStateIdentifier = (*cp)->Identifier();
  Checkpointer* old = g_default.exchange(cp->release());
  if (old != nullptr) old->Stop();  // a second Init replaces the store; the old one is kept alive
  return {};
}

void Start() {
  if (Checkpointer* cp = g_default.load()) cp->Start();
}

void Stop() {
  if (Checkpointer* cp = g_default.load()) cp->Stop();
}

kit::Error Commit(const StateMap& states) {
  Checkpointer* cp = g_default.load();
  return cp != nullptr ? cp->Commit(states) : NotInitialized();
}

kit::Error Load(const std::function<void(file::State)>& fn) {
  Checkpointer* cp = g_default.load();
  return cp != nullptr ? cp->Load(fn) : NotInitialized();
}

kit::Result<StateMap> Committed(const std::vector<std::string>& ids) {
  Checkpointer* cp = g_default.load();
  if (cp == nullptr) return NotInitialized();
  return cp->Committed(ids);
}

Checkpointer* Default() { return g_default.load(); }

}  // namespace checkpointer
