/*
 * Builds a chain of record processors from configuration trees and runs it. New loads one
 * processor per tree, in order, and then tells those that run ahead of a protecting processor to
 * hide record text. Run hands the event from one processor to the next until one fails or drops
 * it, and the other methods combine the answers of the whole list.
 */
#include "pipeline/processors/processors.h"

#include <fmt/format.h>

#include "pipeline/processors/registry.h"
#include "pipeline/processors/yaml_processors.h"

namespace processors {

RunResult Processors::Run(message::Event* event) {
  for (const ProcessorPtr& p : ProcessorList) {
    RunResult r = p->Run(event);
    if (r.Err) return r;
    // A dropped record ends the chain without an error; later processors do not see it.
    if (r.Event == nullptr) return {};
    event = r.Event;
  }
  return {event, {}};
}

int Processors::Num() const {
  int n = 0;
  for (const ProcessorPtr& p : ProcessorList) {
    // Processors that do not implement Number add nothing to the hint.
    if (const auto* num = dynamic_cast<const Number*>(p.get())) n += num->Num();
  }
  return n;
}

std::string Processors::String() const {
  std::string out;
  for (size_t i = 0; i < ProcessorList.size(); ++i) {
    if (i > 0) out += ", ";
    out += ProcessorList[i]->String();
  }
  return out;
}

void Processors::Stop() {
  for (const ProcessorPtr& p : ProcessorList) p->Stop();
}

bool Processors::Protects() const {
  for (const ProcessorPtr& p : ProcessorList) {
    if (p->Protects()) return true;
  }
  return false;
}

int Num(const Processors* chain) { return chain == nullptr ? 0 : chain->Num(); }

kit::Result<std::unique_ptr<Processors>> New(const std::vector<std::shared_ptr<config::C>>& trees, const Context& ctx,
                                             ChainKind kind) {
  auto fail = [](const kit::Error& cause) { return kit::Errorf("new processors fail: {}", cause); };
  auto chain = std::make_unique<Processors>();
  for (const auto& tree : trees) {
    std::vector<std::string> keys;
    if (tree != nullptr) keys = tree->GetFields();
    // A null tree has no keys and fails here too, with 0 actions reported.
    if (keys.size() != 1) {
      return fail(kit::Errorf("processor must have exactly one action, but found {} actions: ({})", keys.size(),
                              fmt::join(keys, ",")));
    }
    auto sub = tree->Child(keys[0], -1);
    if (!sub) return fail(sub.error());
    auto p = ctx.registry != nullptr ? ctx.registry->Load(keys[0], **sub, ctx)
                                     : kit::Result<ProcessorPtr>(kit::Errorf("processor '{}' unregistered", keys[0]));
    if (!p) return fail(p.error());
    chain->AddProcessor(std::move(*p));
  }
  // No trees give a null chain, which the free Num counts as 0.
  if (chain->ProcessorList.empty()) return std::unique_ptr<Processors>();
  bool protected_later = kind == ChainKind::kRule && ctx.global != nullptr && ctx.global->Protects();
  // Walks from last to first, so `protected_later` tells whether something after the current
  // processor protects. In a chain A, mask, B without a protecting global chain, only A is told to
  // hide. The flag is updated after its use, so a processor's own protection does not count for
  // itself.
  for (auto it = chain->ProcessorList.rbegin(); it != chain->ProcessorList.rend(); ++it) {
    if (protected_later) (*it)->HideRecordText();
    protected_later = protected_later || (*it)->Protects();
  }
  return chain;
}

}  // namespace processors
