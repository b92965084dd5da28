/*
 * Tests each event against a condition before passing it to the wrapped processor, and builds that
 * pairing from config.
 */
#include "pipeline/processors/condition_processor.h"

#include <fmt/format.h>

namespace processors {

RunResult ConditionProcessor::Run(message::Event* event) {
  // The null test comes first because Check takes a reference; either way out, the caller gets its
  // own event pointer back.
  if (event == nullptr || !condition_->Check(*event)) return {event, {}};
  return processor_->Run(event);
}

std::string ConditionProcessor::String() const {
  return fmt::format("processor={}, condition={}", processor_->String(), condition_->String());
}

kit::Result<ProcessorPtr> NewConditionProcessor(const conditions::Config* config, ProcessorPtr processor) {
  if (config == nullptr) return processor;
  auto cond = conditions::NewCondition(config);
  if (!cond) return kit::Errorf("new condition processor fail: {}", cond.error());
  return ProcessorPtr(std::make_unique<ConditionProcessor>(std::move(*cond), std::move(processor)));
}

}  // namespace processors
