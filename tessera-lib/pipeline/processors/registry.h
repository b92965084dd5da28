// The registries of processor and metric-processor constructors, by name.
//
// Processor packages register at process start, before any task builds a
// chain; the registries take no lock. Every registered processor factory
// is wrapped so that a "when" section in the processor's tree guards it
// with a condition (condition_processor.h): records for which the
// condition is false pass that processor untouched.
//
// Registering a name twice is a fatal stop ("processor '<name>' already
// registered"); loading an unknown name is the error "processor '<name>'
// unregistered".
#pragma once

#include <functional>
#include <string_view>

#include "pipeline/processors/processor.h"

namespace processors {

void RegisterPlugin(std::string_view name, Factory factory);
// As RegisterPlugin, for a factory that takes the chain build's share.
void RegisterSharedPlugin(std::string_view name, SharedFactory factory);
void RegisterMetricPlugin(std::string_view name, MetricFactory factory);

// `share` goes to a factory registered with RegisterSharedPlugin; may be null.
kit::Result<ProcessorPtr> Load(std::string_view name, const config::C& tree, const logp::AlarmLogger& log,
                               model::ChainShare* share = nullptr);
kit::Result<MetricProcessorPtr> LoadMetric(std::string_view name, const config::C& tree, const logp::Logger& log);

// Whether a processor's tree holds a "when" section with content, which
// guards the processor with a condition (an empty section adds none).
bool HasCondition(const config::C& tree);

// `factory`, followed by the "when" wrapping of what it builds. Errors of
// the factory come back unchanged.
Factory AddCondition(Factory factory);

// The fatal stop of registration conflicts: by default the agent's fatal
// stop (agentexit::Fatal: the fatal hook, then exit status 2); tests bind a
// recorder. A stop function that returns leaves the registry unchanged.
using FatalStop = std::function<void(std::string_view message)>;
void SetFatalStop(FatalStop stop);

}  // namespace processors
