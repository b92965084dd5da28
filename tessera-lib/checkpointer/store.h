// What the acknowledgers need of the checkpoint store: a place to hand
// committed read states to.
//
// The in-order acknowledger of every topic pipeline depends on this
// interface rather than on the SQLite store, so that its tests can use a
// store that records or fails. The agent's store is opened by
// checkpointer::OpenStore (checkpointer.h).
#pragma once

#include <map>
#include <string>

#include "common/file/state.h"
#include "kit/errors.h"

namespace checkpointer {

// Read states keyed by state id (file::State::Id); the same type as the
// acknowledgers' acker::FileStates, so a commit function of theirs can hand
// its map over as it is.
using StateMap = std::map<std::string, file::State>;

class Store {
 public:
  virtual ~Store() = default;

  // Takes a copy of each state as the newest acknowledged state of its key;
  // the caller may clear its map afterwards. Never waits for the disk
  // longer than a running flush holds the store. Safe from any thread.
  virtual kit::Error Commit(const StateMap& states) = 0;
};

}  // namespace checkpointer
