#include "pipeline/processors/registry.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "exit/exit.h"
#include "pipeline/processors/condition_processor.h"

namespace processors {

namespace {

// Process-wide, made on first use and never destroyed, so that no
// registration or lookup meets a destroyed map at process end.
std::map<std::string, Factory, std::less<>>& Plugins() {
  static auto* m = new std::map<std::string, Factory, std::less<>>();
  return *m;
}

std::map<std::string, MetricFactory, std::less<>>& MetricPlugins() {
  static auto* m = new std::map<std::string, MetricFactory, std::less<>>();
  return *m;
}

FatalStop& Stop() {
  static auto* stop = new FatalStop([](std::string_view message) { agentexit::Fatal(message); });
  return *stop;
}

// Wraps the processor a factory built from `tree` in the condition of the
// tree's "when" section; the factory's error comes back unchanged. A section
// without content adds no condition.
kit::Result<ProcessorPtr> AddConditionFromTree(const config::C& tree, kit::Result<ProcessorPtr> built) {
  if (!built) return built.error();
  ProcessorPtr processor = std::move(*built);
  if (!HasCondition(tree)) return processor;
  auto when = tree.Child("when", -1);
  if (!when) return when.error();
  conditions::Config config;
  if (kit::Error err = (*when)->Unpack(config)) return err;
  return NewConditionProcessor(&config, std::move(processor));
}

template <class Map, class F>
bool Register(Map& plugins, std::string_view name, F factory) {
  if (plugins.find(name) != plugins.end()) {
    Stop()(fmt::format("processor '{}' already registered", name));
    return false;
  }
  plugins.emplace(std::string(name), std::move(factory));
  return true;
}

}  // namespace

bool HasCondition(const config::C& tree) {
  auto it = tree.dict().find("when");
  if (it == tree.dict().end()) return false;
  const config::Value& raw = it->second;
  return !(raw.is_null() || (raw.is_tree() && raw.tree()->dict().empty() && raw.tree()->list().empty()));
}

void SetFatalStop(FatalStop stop) { Stop() = std::move(stop); }

Factory AddCondition(Factory factory) {
  return [factory = std::move(factory)](const config::C& tree, const Context& ctx) -> kit::Result<ProcessorPtr> {
    return AddConditionFromTree(tree, factory(tree, ctx));
  };
}

void RegisterPlugin(std::string_view name, Factory factory) {
  Register(Plugins(), name, AddCondition(std::move(factory)));
}

void RegisterMetricPlugin(std::string_view name, MetricFactory factory) {
  Register(MetricPlugins(), name, std::move(factory));
}

kit::Result<ProcessorPtr> Load(std::string_view name, const config::C& tree, const Context& ctx) {
  auto it = Plugins().find(name);
  if (it == Plugins().end()) return kit::Errorf("processor '{}' unregistered", name);
  return it->second(tree, ctx);
}

kit::Result<MetricProcessorPtr> LoadMetric(std::string_view name, const config::C& tree, const logp::Logger& log,
                                           osenv::Env& env) {
  auto it = MetricPlugins().find(name);
  if (it == MetricPlugins().end()) return kit::Errorf("processor '{}' unregistered", name);
  return it->second(tree, log, env);
}

}  // namespace processors
