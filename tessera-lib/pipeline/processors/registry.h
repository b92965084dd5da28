// The registry of processor and metric-processor constructors, by name.
//
// The agent owns one (instance::Agent) and fills it at start-up, before any
// task builds a chain; tests fill one of their own. Registration takes no
// lock: it ends before the first chain is built, and lookups only read.
// Every registered processor factory is wrapped so that a "when" section in
// the processor's tree guards it with a condition (condition_processor.h):
// records for which the condition is false pass that processor untouched.
//
// Registering a name twice is a fatal stop ("processor '<name>' already
// registered"); loading an unknown name is the error "processor '<name>'
// unregistered".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/errors.h"
#include "pipeline/processors/processor.h"

namespace processors {

// The fatal stop of registration conflicts: by default the agent's fatal
// stop (agentexit::Fatal: the fatal hook, then exit status 2); tests bind a
// recorder. A stop function that returns leaves the registry unchanged.
using FatalStop = std::function<void(std::string_view message)>;

class Registry {
 public:
  Registry();
  explicit Registry(FatalStop stop);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Register(std::string_view name, Factory factory);
  void RegisterMetric(std::string_view name, MetricFactory factory);

  // The processor registered as `name`, built from `tree` with `ctx`.
  kit::Result<ProcessorPtr> Load(std::string_view name, const config::C& tree, const Context& ctx) const;
  // The metric processor registered as `name`, built from `tree` with `ctx`.
  kit::Result<MetricProcessorPtr> LoadMetric(std::string_view name, const config::C& tree, const Context& ctx) const;

 private:
  FatalStop stop_;
  std::map<std::string, Factory, std::less<>> plugins_;
  std::map<std::string, MetricFactory, std::less<>> metric_plugins_;
};

// The factory of a processor P made from its settings: the tree is
// unpacked into a Settings record (whose Validate hook runs; a failure is
// "fail to unpack the <name> configuration: <error>"), then P is built as
// P(std::move(settings), ctx) where P takes the context, else as
// P(std::move(settings), ctx.log). `name` must outlive the factory (a
// package's kName).
template <class P, class Settings>
Factory Unpacked(std::string_view name) {
  return [name](const config::C& tree, const Context& ctx) -> kit::Result<ProcessorPtr> {
    Settings settings;
    if (kit::Error err = tree.Unpack(settings)) {
      return kit::Errorf("fail to unpack the {} configuration: {}", name, err);
    }
    if constexpr (std::is_constructible_v<P, Settings, const Context&>) {
      return ProcessorPtr(std::make_unique<P>(std::move(settings), ctx));
    } else {
      return ProcessorPtr(std::make_unique<P>(std::move(settings), ctx.log));
    }
  };
}

// Registers Unpacked<P, Settings>(name) as `name` in `registry`.
template <class P, class Settings>
void RegisterUnpacked(Registry& registry, std::string_view name) {
  registry.Register(name, Unpacked<P, Settings>(name));
}

// Whether a processor's tree holds a "when" section with content, which
// guards the processor with a condition (an empty section adds none).
bool HasCondition(const config::C& tree);

// `factory`, followed by the "when" wrapping of what it builds. Errors of
// the factory come back unchanged.
Factory AddCondition(Factory factory);

}  // namespace processors
