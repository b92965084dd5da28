// An ordered processor chain, built from a list of one-key configuration
// trees:
//
//   processors:
//     - add_fields: {fields: {env: prod}}
//     - drop_fields: {fields: [debug], when: {equals: {level: info}}}
//
// Each tree names one processor of the chain's registry (registry.h) and holds its
// settings; a "when" section in them guards that processor.
//
// A chain runs its processors in order on the same event: an error ends it
// with that processor's result, a drop ends it with no event and no error.
// A chain owns its processors and, like them, is run by one task at a time;
// Stop may be called from any thread, also while the chain runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/processors/processor.h"

namespace processors {

class Processors {
 public:
  Processors() = default;
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;

  RunResult Run(message::Event* event);
  // The sum of Num of the processors that implement Number.
  int Num() const;
  // The processors' texts joined by ", ".
  std::string String() const;
  // Hands the pipeline's stop to every processor (Processor::Stop): a record
  // waiting in the chain goes on at once, and no later run waits.
  void Stop();
  void AddProcessor(ProcessorPtr processor) { ProcessorList.push_back(std::move(processor)); }
  // Whether some processor of the chain protects record values
  // (Processor::Protects).
  bool Protects() const;

  std::vector<ProcessorPtr> ProcessorList;
};

// Which chain is built: a rule's own chain, which runs before the global
// chain, or the global chain itself.
enum class ChainKind { kRule, kGlobal };

// Builds a chain from `trees`, each with exactly one key, the name of the
// processor, whose sub-tree is handed to that processor as it is. An empty
// list gives no chain (null) and no error. Every failure comes back as
// "new processors fail: <cause>", and no chain results. The processors are
// found in `ctx.registry`, and every factory is handed `ctx` (processor.h).
//
// Every processor that a protecting processor follows, later in the same
// chain or, for a rule's chain, anywhere in the global chain of
// `ctx.global` (GlobalChain::Protects), is told to keep record text out of its failure
// reports (Processor::HideRecordText) before the chain is handed out. The
// global chain is built first, at start-up.
kit::Result<std::unique_ptr<Processors>> New(const std::vector<std::shared_ptr<config::C>>& trees, const Context& ctx,
                                             ChainKind kind = ChainKind::kRule);

// Num of a chain that may be absent (0 for none).
int Num(const Processors* chain);

}  // namespace processors
