/*
 * Rewrites the values of configured log fields through an ombra engine. New unpacks and validates
 * the config before it asks SharedEngine for the engine, so a bad config fails without starting
 * the slow build. The processors made through one registration share a single engine, held as a
 * pointer to const.
 */
#include "pipeline/processors/deidentify/deidentify.h"

#include <utility>

#include "kit/tasks.h"
#include "ombra/deidentify/deidentify.h"
#include "ombra/io/profile.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"

namespace deidentify {

namespace {

// Made once: a sentinel is compared by identity.
const kit::Error& ErrEmptyConfig = kit::Sentinel("empty config");

}  // namespace

kit::Error Config::Validate() const {
  if (Fields.empty()) return procutil::ErrFieldsEmpty;
  if (Type.empty()) return ErrEmptyConfig;
  return {};
}

std::string Config::String() const {
  if (Fields.empty()) return "";
  std::string out = "fields: ";
  // Each name brings its own comma, so fields a and b with type t give "fields: a, b,  type: t",
  // with two spaces before "type".
  for (const auto& f : Fields) out += f + ", ";
  out += " type: " + Type;
  return out;
}

kit::Result<std::shared_ptr<const ombra::Engine>> BuildEmbeddedEngine() {
  auto profile = io::NewProfileFromJSON(RuleFile());
  if (!profile) return profile.error();
  ombra::EngineConf conf;
  conf.Profile = std::move(*profile);
  conf.Deidentifier = ombradeidentify::DefaultDeidentifier();
  auto engine = ombra::NewEngine(std::move(conf));
  if (!engine) return engine.error();
  return std::shared_ptr<const ombra::Engine>(std::move(*engine));
}

kit::Result<std::shared_ptr<const ombra::Engine>> SharedEngine::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  // Only the first caller gets in here; it builds with the mutex released, while later callers see
  // building_ set and wait on done_ below.
  if (!result_ && !building_) {
    building_ = true;
    lock.unlock();
    // The build takes long; it runs on a task of its own, not on a worker
    // of the pooled tasks that this caller may be running on.
    std::optional<kit::Result<std::shared_ptr<const ombra::Engine>>> built;
    kit::Go("deidentify/engine_build", [&] { built.emplace(build_()); }).Join();
    lock.lock();
    // A failed build is stored too, so it is not retried: later calls get the same error.
    result_ = std::move(built);
    building_ = false;
    ++builds_;
    done_.notify_all();
  }
  done_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

int64_t SharedEngine::builds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return builds_;
}

Deidentify::Deidentify(Config config, std::shared_ptr<const ombra::Engine> engine, const logp::AlarmLogger& log)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

processors::RunResult Deidentify::Run(message::Event* event) {
  if (event == nullptr || !event->PbLogWrapper) return {event, {}};
  auto* log = event->PbLogWrapper->PbLog();
  if (log == nullptr) return {event, {}};
  for (const auto& field : config_.Fields) {
    // The scan does not stop at the first match, so a key that occurs twice in a record has both
    // values rewritten.
    for (auto& content : log->Contents) {
      if (content.Key == field) content.Value = engine_->DetectAndDeidentifyField(field, content.Value, {});
    }
  }
  return {event, {}};
}

std::string Deidentify::String() const { return std::string(kName) + "=[" + config_.String() + "]"; }

kit::Result<processors::ProcessorPtr> New(const config::C& tree, const logp::AlarmLogger& log, SharedEngine& engine) {
  Config config;
  if (kit::Error err = tree.Unpack(config)) return err;
  if (kit::Error err = config.Validate()) return err;
  auto built = engine.Get();
  if (!built) return built.error();
  // Get returns its result by value, so this move empties only the local copy and the cached
  // engine stays in place.
  return processors::ProcessorPtr(std::make_unique<Deidentify>(std::move(config), std::move(*built), log));
}

void Register(processors::Registry& registry) {
  // The lambda owns the SharedEngine, so nothing is built at registration; the first valid config
  // triggers the build.
  registry.Register(kName,
                    [shared = std::make_shared<SharedEngine>()](const config::C& tree, const processors::Context& ctx) {
                      return New(tree, ctx.log, *shared);
                    });
}

}  // namespace deidentify
