/*
 * Keeps the two pieces that outputs share: a close signal for the outputs of one group, and a
 * locked table from which outputs are made by name.
 */
#include "pipeline/outputs/output.h"

#include <fmt/format.h>

#include <utility>

#include "exit/exit.h"

namespace outputs {

// The exchange lets one caller win even if two race. The flag is set before done_ closes, so an
// output woken by Done already sees Closed() as true.
void OutputContext::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) agentexit::Fatal("output context already closed");
  done_.Close();
}

void Registry::Register(const std::string& name, Factory factory) {
  std::lock_guard<std::mutex> lock(mu_);
  if (factories_.count(name)) agentexit::Fatal(fmt::format("output '{}' already registered", name));
  factories_.emplace(name, std::move(factory));
}

bool Registry::Has(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return factories_.count(name) != 0;
}

kit::Result<std::unique_ptr<Output>> Registry::Load(int index, const std::string& name,
                                                    std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                                    const std::string& endpoint) const {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = factories_.find(name);
    if (it == factories_.end()) return kit::Error::New(fmt::format("output '{}' unregistered", name));
    // Copied so that the factory runs after the lock is released; a slow factory holds up no other
    // lookup.
    factory = it->second;
  }
  return factory(index, std::move(pipeline_context), endpoint);
}

}  // namespace outputs
