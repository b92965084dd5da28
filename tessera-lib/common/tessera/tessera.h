// The installation identity of the agent.
//
// An Identity's UUID is the installation id read from (or first written to)
// the state file meta.json; its UUIDDigest is the id's short digest, which
// harvesters also use for the unique ids of their states. Both are written
// during start-up by InitUUID, before any reader starts, and read without
// locks afterwards.
#pragma once

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/result.h"

namespace tessera {

// The installation identity of one run of the agent (or the daemon).
struct Identity {
  // The installation id; empty until InitUUID has run.
  std::string UUID;
  // Md5Encode(UUID); empty until InitUUID has succeeded.
  std::string UUIDDigest;
};

// A cancellable root context for the whole run. Nothing cancels it while the
// agent runs; long-lived watchers (the quota allocator) take it as their
// parent. Made on first use, which start-up does before any other task
// runs; safe from any thread afterwards.
const kit::Context& RootContext();

// Ends the root context, so that the watchers under it end. The run calls it
// once, after its components have stopped (or after a failed start).
void CancelRootContext();

// Sets agent.UUID to `id` and agent.UUIDDigest to its digest. On a digest
// failure the error is returned, UUID stays set and UUIDDigest keeps its old
// value.
kit::Error InitUUID(std::string id, Identity& agent);

// The MD5 digest of `text` as 32 lower-case hexadecimal digits, high
// nibble first. Safe from any thread.
kit::Result<std::string> Md5Hex(std::string_view text);

// The 16-character short digest of `text`: characters 8 to 23 of the
// lower-case hexadecimal MD5 digest of its bytes. Fails with
// "string is empty" on empty text. Safe from any thread.
kit::Result<std::string> Md5Encode(std::string_view text);

// A new random (version 4) UUID in its canonical 36-character text form,
// drawn from the cryptographic random source.
kit::Result<std::string> NewUUID();

}  // namespace tessera
