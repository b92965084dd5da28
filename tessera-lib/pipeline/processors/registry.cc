/*
 * Stores factories in two maps, one for record processors and one for metric processors, and
 * builds a processor by calling the factory found under its name. Record factories are wrapped
 * when they are registered, so Load needs no step of its own for conditions. Names are compared
 * within one map only, so both maps may hold the same name.
 */
#include "pipeline/processors/registry.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "exit/exit.h"
#include "pipeline/processors/condition_processor.h"

namespace processors {

namespace {

// Wraps the processor a factory built from `tree` in the condition of the
// tree's "when" section; the factory's error comes back unchanged. A section
// without content adds no condition.
kit::Result<ProcessorPtr> AddConditionFromTree(const config::C& tree, kit::Result<ProcessorPtr> built) {
  // The processor is built before its condition is read, so a tree with faults in both reports the
  // factory's error.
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
bool Enter(const FatalStop& stop, Map& plugins, std::string_view name, F factory) {
  if (plugins.find(name) != plugins.end()) {
    stop(fmt::format("processor '{}' already registered", name));
    // Needed for a stop function that returns: the new factory is discarded and the caller learns
    // that nothing was entered.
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
  // A plain value such as 5 counts as content, so it fails when the section is read instead of
  // being ignored.
  return !(raw.is_null() || (raw.is_tree() && raw.tree()->dict().empty() && raw.tree()->list().empty()));
}

Factory AddCondition(Factory factory) {
  return [factory = std::move(factory)](const config::C& tree, const Context& ctx) -> kit::Result<ProcessorPtr> {
    return AddConditionFromTree(tree, factory(tree, ctx));
  };
}

Registry::Registry() : Registry([](std::string_view message) { agentexit::Fatal(message); }) {}

Registry::Registry(FatalStop stop) : stop_(std::move(stop)) {}

void Registry::Register(std::string_view name, Factory factory) {
  Enter(stop_, plugins_, name, AddCondition(std::move(factory)));
}

void Registry::RegisterMetric(std::string_view name, MetricFactory factory) {
  Enter(stop_, metric_plugins_, name, std::move(factory));
}

kit::Result<ProcessorPtr> Registry::Load(std::string_view name, const config::C& tree, const Context& ctx) const {
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return kit::Errorf("processor '{}' unregistered", name);
  return it->second(tree, ctx);
}

kit::Result<MetricProcessorPtr> Registry::LoadMetric(std::string_view name, const config::C& tree,
                                                     const Context& ctx) const {
  auto it = metric_plugins_.find(name);
  if (it == metric_plugins_.end()) return kit::Errorf("processor '{}' unregistered", name);
  return it->second(tree, ctx);
}

}  // namespace processors
