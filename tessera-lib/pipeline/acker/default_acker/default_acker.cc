#include "pipeline/acker/default_acker/default_acker.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "basis/metric/metric_list.h"
#include "exit/exit.h"

namespace default_acker {
namespace {

// "{Seq:n Acked:b StateList:[{...} {...}]}".
std::string StateText(const message::State& s) {
  std::string out = fmt::format("{{Seq:{} Acked:{} StateList:[", s.Seq, s.Acked);
  for (size_t i = 0; i < s.StateList.size(); ++i) {
    if (i) out += ' ';
    out += s.StateList[i].String();
  }
  out += "]}";
  return out;
}

// "map[id:{...} id:{...}]".
std::string FileStatesText(const acker::FileStates& states) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, st] : states) {
    if (!first) out += ' ';
    first = false;
    out += id;
    out += ':';
    out += st.String();
  }
  out += ']';
  return out;
}

}  // namespace

void Register(acker::Registry& registry, acker::CommitFunc commit) {
  if (registry.Has(kName)) return;
  registry.Register(
      kName,
      [commit = std::move(commit)](std::shared_ptr<ctx::PipelineContext> pipeline_context,
                                   std::shared_ptr<config::C> /*tree*/) -> kit::Result<std::unique_ptr<acker::Acker>> {
        return std::unique_ptr<acker::Acker>(new DefaultAcker(std::move(pipeline_context), commit));
      });
}

DefaultAcker::DefaultAcker(std::shared_ptr<ctx::PipelineContext> pipeline_context, acker::CommitFunc commit)
    : logger_(pipeline_context->Logger.Named("acker")),
      pipeline_context_(std::move(pipeline_context)),
      commit_(std::move(commit)),
      done_(kit::MakeChan<kit::Unit>(0)),
      drain_(kit::MakeChan<kit::Chan<kit::Unit>>(0)) {}

DefaultAcker::~DefaultAcker() {
  // A started acknowledger is stopped by its pipeline before it goes.
  task_.Join();
}

void DefaultAcker::Start() {
  logger_.Infof("starting acker...");
  task_ = kit::Go("pipeline/acker", [this] { Run(); });
  logger_.Infof("acker started");
}

void DefaultAcker::Stop() {
  logger_.Infof("stopping acker...");
  // A state the event loop queued before this call but the loop has not
  // taken yet is not counted in the wait group: take them all first, or
  // their positions would never be committed.
  auto drained = kit::MakeChan<kit::Unit>(1);
  drain_.Send(drained);
  drained.Recv();
  state_wg_.Wait();
  done_.Close();
  task_.Join();
  logger_.Infof("acker stopped");
}

void DefaultAcker::Run() {
  // Woken by the event loop and the workers, it takes its turn once its
  // waker waits (see kit::NoWakePreemption).
  (void)kit::NoWakePreemption();
  bool done = false;
  while (!done) {
    kit::Select(
        kit::RecvCase(done_, [&] { done = true; }),
        kit::RecvCase(drain_,
                      [&](kit::Chan<kit::Unit> reply, bool) {
                        while (auto state = pipeline_context_->StateCh.TryRecv()) HandleState(std::move(*state));
                        reply.Send(kit::Unit{});
                      }),
        kit::RecvCase(pipeline_context_->FailSeqCh, [&](uint64_t seq, bool) { HandleFailSeq(seq); }),
        kit::RecvCase(pipeline_context_->SeqCh, [&](uint64_t seq, bool) { HandleSeq(seq); }),
        kit::RecvCase(pipeline_context_->StateCh, [&](message::State state, bool) { HandleState(std::move(state)); }));
    if (!file_states_.empty()) {
      CommitStates();
      ClearFileStates();
    }
  }
}

void DefaultAcker::HandleState(message::State state) {
  logger_.Debug("handle message state: ", state.Seq);
  if (state.Acked) agentexit::Fatal("handle acked state");
  if (msg_states_.count(state.Seq)) agentexit::Fatal("handle exist state");
  uint64_t seq = state.Seq;
  msg_states_.emplace(seq, std::move(state));
  state_wg_.Add(1);
}

void DefaultAcker::HandleSeq(uint64_t seq) {
  logger_.Debug("handle seq: ", seq);
  auto it = msg_states_.find(seq);
  if (dropped_from_ && seq >= *dropped_from_) {
    // Handed out after the drop and sent after all: committing it would
    // skip the dropped data, and leaving it pending would hold Stop.
    if (it != msg_states_.end()) Discard(it);
    return;
  }
  if (it == msg_states_.end()) {
    if (dropped_from_) return;
    agentexit::Fatal("handle not exist seq");
  }
  if (it->second.Acked) agentexit::Fatal("handle acked seq");
  it->second.Acked = true;
  for (;;) {
    auto head = msg_states_.find(first_unacked_);
    if (head == msg_states_.end() || !head->second.Acked) break;
    for (file::State& st : head->second.StateList) {
      bool inserted = false;
      auto pos = FileStateOf(st.Id, inserted);
      bool truncated = !inserted && pos->second.IsTruncate;
      pos->second = std::move(st);
      if (truncated) pos->second.IsTruncate = true;
    }
    GiveBackList(head->second);
    msg_states_.erase(head);
    ++first_unacked_;
    state_wg_.Done();
  }
}

void DefaultAcker::HandleFailSeq(uint64_t seq) {
  logger_.Error("handle fail seq:", seq);
  auto it = msg_states_.find(seq);
  if (it == msg_states_.end()) return;
  if (it->second.Acked) agentexit::Fatal("handle acked fail seq");
  if (!dropped_from_ || seq < *dropped_from_) dropped_from_ = seq;
  logger_.Errorf("delete unacked state: {}", StateText(it->second));
  Discard(it);
  // Every pending batch after it, also past a number already removed by an
  // earlier drop.
  std::vector<uint64_t> later;
  for (const auto& [pending, state] : msg_states_) {
    if (pending > seq) later.push_back(pending);
  }
  std::sort(later.begin(), later.end());
  for (uint64_t next : later) {
    auto pos = msg_states_.find(next);
    if (pos->second.Acked) metric::DropAckedState.Add(1);
    Discard(pos);
    logger_.Errorf("delete seq: {}", next);
  }
}

void DefaultAcker::Discard(std::unordered_map<uint64_t, message::State>::iterator it) {
  // Batches are removed in any order: a file keeps the state of its latest
  // group.
  for (file::State& st : it->second.StateList) {
    auto [pos, inserted] = dropped_.try_emplace(st.Id);
    if (inserted || pos->second.PackageSeq <= st.PackageSeq) pos->second = std::move(st);
  }
  GiveBackList(it->second);
  msg_states_.erase(it);
  state_wg_.Done();
}

void DefaultAcker::GiveBackList(message::State& state) {
  if (pipeline_context_->StateLists) pipeline_context_->StateLists->Put(std::move(state.StateList));
}

void DefaultAcker::ClearFileStates() {
  // Enough for the batches of a commit; a burst's many more are let go.
  constexpr size_t kSpareNodes = 256;
  while (!file_states_.empty()) {
    acker::FileStates::node_type node = file_states_.extract(file_states_.begin());
    // The state's strings go back for a harvester's next copy.
    file::State done = std::exchange(node.mapped(), file::State());
    if (pipeline_context_->SpareStates) pipeline_context_->SpareStates->Put(std::move(done));
    if (spare_nodes_.size() >= kSpareNodes) continue;
    spare_nodes_.push_back(std::move(node));
  }
}

acker::FileStates::iterator DefaultAcker::FileStateOf(const std::string& id, bool& inserted) {
  auto pos = file_states_.lower_bound(id);
  inserted = pos == file_states_.end() || pos->first != id;
  if (!inserted) return pos;
  if (spare_nodes_.empty()) return file_states_.emplace_hint(pos, id, file::State());
  acker::FileStates::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = id;
  return file_states_.insert(pos, std::move(node));
}

void DefaultAcker::CommitStates() {
  if (logger_.IsDebug()) logger_.Debugf("commit file states: {}", FileStatesText(file_states_));
  if (!commit_) return;
  if (kit::Error err = commit_(file_states_)) logger_.Errorf("commit file states fail: {}", err);
}

}  // namespace default_acker
