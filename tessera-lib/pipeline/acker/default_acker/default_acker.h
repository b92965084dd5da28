// The default acknowledger, registered as "quill".
//
// Batches of one pipeline are sent by several output workers at once and
// finish in any order; a file's read position may only be committed once
// everything before it has been sent. The default acknowledger keeps the
// states of every batch handed out (pending, by sequence number) and the
// lowest number not yet settled. A sent report marks its batch; whenever the
// lowest pending batch is marked, it and every marked batch after it are
// merged (per file the latest state, with a truncation flag that stays set
// once any merged state had it) and committed together.
//
// A dropped batch (reported only while the output group stops) is removed
// with every pending batch after it: from then on nothing at or after the
// dropped number is committed, so those files keep their committed positions
// before their unsent data. Reports for the removed numbers are ignored; a
// batch handed out after the drop leaves on its report, sent or dropped,
// without a commit. The file states of every batch removed so are kept for
// Dropped.
//
// Protocol violations are fatal stops: a state that arrives acknowledged
// ("handle acked state") or twice ("handle exist state"), a sent report for
// a number never handed out ("handle not exist seq") or sent twice ("handle
// acked seq"), a drop of a batch already sent ("handle acked fail seq").
//
// Thread safety: Start and Stop from one controlling task; everything else
// happens on the acknowledger's own task, which also calls the commit
// function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/chan.h"
#include "kit/tasks.h"
#include "kit/waitgroup.h"
#include "pipeline/acker/acker.h"

namespace default_acker {

// The kind name the default acknowledger is registered under.
inline constexpr const char* kName = "quill";

// Registers as "quill" in `registry`, unless the name is taken already, a
// constructor of default acknowledgers that commit with `commit` (the
// agent's: the checkpoint store's; empty: committed states are only
// logged). The tree is not read; the constructor never fails.
void Register(acker::Registry& registry, acker::CommitFunc commit);

class DefaultAcker final : public acker::Acker {
 public:
  DefaultAcker(std::shared_ptr<ctx::PipelineContext> pipeline_context, acker::CommitFunc commit);
  DefaultAcker(const DefaultAcker&) = delete;
  DefaultAcker& operator=(const DefaultAcker&) = delete;
  ~DefaultAcker() override;

  const std::shared_ptr<ctx::PipelineContext>& GetPipelineContext() const override { return pipeline_context_; }
  void Start() override;
  void Stop() override;
  acker::FileStates Dropped() const override { return dropped_; }

 private:
  void Run();
  void HandleState(message::State state);
  void HandleSeq(uint64_t seq);
  void HandleFailSeq(uint64_t seq);
  void CommitStates();
  // Empties file_states_ after a commit, keeping some of its nodes for the
  // next: each commit holds the states of a batch or two, and a file read
  // slowly would otherwise cost a node per line.
  void ClearFileStates();
  // The entry of `id` in file_states_, in a kept node where there is one;
  // `inserted` tells whether it was made now.
  acker::FileStates::iterator FileStateOf(const std::string& id, bool& inserted);
  // Hands the list of a batch done with (committed or removed) back to the
  // pipeline's batch room.
  void GiveBack(message::State& state);
  // Removes a pending batch that will never be committed, keeping its file
  // states for Dropped.
  void Discard(std::unordered_map<uint64_t, message::State>::iterator it);

  logp::Logger logger_;
  std::shared_ptr<ctx::PipelineContext> pipeline_context_;
  acker::CommitFunc commit_;
  kit::Chan<kit::Unit> done_;
  // Stop asks the loop to take every state already queued before it waits
  // on them; the loop answers on the channel it is handed.
  kit::Chan<kit::Chan<kit::Unit>> drain_;
  kit::Task task_;
  // The loop task's state.
  uint64_t first_unacked_ = 0;
  kit::WaitGroup state_wg_;
  std::unordered_map<uint64_t, message::State> msg_states_;
  acker::FileStates file_states_;
  std::vector<acker::FileStates::node_type> spare_nodes_;
  // The lowest dropped number: reports for removed numbers are ignored,
  // and batches at or after it are never committed, also those handed out
  // after the drop.
  std::optional<uint64_t> dropped_from_;
  // The file states of the removed batches, the latest per file.
  acker::FileStates dropped_;
};

}  // namespace default_acker
