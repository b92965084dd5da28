// A processor guarded by a condition: it runs only on the records for which
// the condition holds; the others pass it untouched.
#pragma once

#include <string>

#include "pipeline/conditions/condition.h"
#include "pipeline/processors/processor.h"

namespace processors {

class ConditionProcessor final : public Processor {
 public:
  ConditionProcessor(conditions::ConditionPtr condition, ProcessorPtr processor)
      : condition_(std::move(condition)), processor_(std::move(processor)) {}

  RunResult Run(message::Event* event) override;
  // "processor=<processor>, condition=<condition>"
  std::string String() const override;
  void Stop() override { processor_->Stop(); }
  // A guarded processor protects the records it runs on, and hides record
  // text in its reports as an unguarded one does.
  bool Protects() const override { return processor_->Protects(); }
  void HideRecordText() override { processor_->HideRecordText(); }

  const Processor& inner() const { return *processor_; }

 private:
  conditions::ConditionPtr condition_;
  ProcessorPtr processor_;
};

// Wraps `processor` in the condition built from `config`; a null config
// returns the processor itself. A condition error comes back as
// "new condition processor fail: <cause>".
kit::Result<ProcessorPtr> NewConditionProcessor(const conditions::Config* config, ProcessorPtr processor);

}  // namespace processors
