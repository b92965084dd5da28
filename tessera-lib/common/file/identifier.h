// State identifiers: how a file's identity becomes its read state's key.
//
//   "native"      IdxHi-IdxLo-Vol   the file index on its volume
//   "inode_only"  IdxHi-IdxLo       the file index alone, so that states
//                                   survive a volume that changes its number
// With MultiCollectsId set, the key is "<MultiCollectsId>@<identity text>".
//
// The registry of identifier names holds exactly these two. The agent's
// state identifier is its checkpoint store's, made from
// `checkpointer.state_identifier` (empty means "native") when the store
// opens, and handed to the log input, which makes the states.
//
// Identifiers are immutable and safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/result.h"

namespace file {

struct State;

inline constexpr std::string_view kNativeIdentifierName = "native";
inline constexpr std::string_view kInodeOnlyIdentifierName = "inode_only";

class StateIdentifier {
 public:
  virtual ~StateIdentifier() = default;
  // The state's key and this identifier's name.
  virtual std::pair<std::string, std::string> GenerateID(const State& s) const = 0;
};

// Makes a new identifier.
using IdentifierFactory = std::function<kit::Result<std::shared_ptr<const StateIdentifier>>()>;

// "" gives a new "native" identifier, a registered name its factory's
// result; any other name fails with "unknown state identifier: <name>".
kit::Result<std::shared_ptr<const StateIdentifier>> NewStateIdentifier(std::string_view name);

}  // namespace file
