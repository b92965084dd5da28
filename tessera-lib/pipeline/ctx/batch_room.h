// The room of a pipeline's batches: the lists of a batch's groups and of
// its file states, handed back emptied by the output worker and the
// acknowledger once they are done with them, for the event loop to cut the
// next batches into.
//
// A batch's lists are cut on the event loop's thread and freed on the
// worker's and the acknowledger's; a list of a few dozen file states is a
// large block, and a large block asked for on one thread while the small
// blocks of others pile up on its heap makes the memory allocator sort them
// all first. Lists kept here are asked for once and then go round.
//
// At most kKept lists of each kind are kept (a pipeline has a few batches in
// flight), none with room for more than kMaxEntries entries (a batch holds
// a buffer's worth of groups, a few dozen; the final states of many files
// closed at once leave in one large batch, whose list is let go rather than
// kept at a few hundred bytes an entry).
//
// Thread safety: safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/file/state.h"
#include "common/message/pb_log_group_wrapper.h"

namespace ctx {

class BatchRoom {
 public:
  using Groups = std::vector<std::shared_ptr<message::PbLogGroupWrapper>>;
  using States = std::vector<file::State>;

  static constexpr size_t kKept = 8;
  static constexpr size_t kMaxEntries = 128;

  // Empties `list` (on the caller's thread) and keeps it, or lets it go.
  void Give(Groups list) { Keep(groups_, std::move(list)); }
  void Give(States list) { Keep(states_, std::move(list)); }
  // A kept list, empty; or a new one.
  Groups TakeGroups() { return Take(groups_); }
  States TakeStates() { return Take(states_); }

 private:
  template <class List>
  void Keep(std::vector<List>& kept, List list) {
    list.clear();
    if (list.capacity() == 0 || list.capacity() > kMaxEntries) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (kept.size() >= kKept) return;
    if (kept.capacity() == 0) kept.reserve(kKept);
    kept.push_back(std::move(list));
  }
  template <class List>
  List Take(std::vector<List>& kept) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept.empty()) return {};
    List list = std::move(kept.back());
    kept.pop_back();
    return list;
  }

  std::mutex mu_;
  std::vector<Groups> groups_;  // guarded by mu_
  std::vector<States> states_;  // guarded by mu_
};

}  // namespace ctx
