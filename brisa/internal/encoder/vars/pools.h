// Process-wide pools of output buffers, scratch buffers and encoder state
// stacks. A taken object belongs to the taker until it is given back; every
// function here is safe from any thread.
#pragma once

#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/native/types/bytes.h"

namespace brisa::vars {

// Output buffers start with capacity 4096 and are pooled again only while
// their capacity is at most 1 MiB.
inline constexpr int64_t kBufferSize = 4096;
inline constexpr int64_t kMaxPooledBuffer = 1 << 20;

// An empty output buffer with capacity >= 4096.
types::Bytes NewBytes();
// Gives an output buffer back (emptied); buffers above 1 MiB are dropped.
void FreeBytes(types::Bytes b);

// Scratch buffers (compaction, indentation): the same rules, kept apart.
types::Bytes NewBuffer();
void FreeBuffer(types::Bytes b);

// A stack with sp = 0 (a new one is zeroed).
Stack* NewStack();
// Gives a stack back. The caller resets it first when the encoding failed.
void FreeStack(Stack* s);

}  // namespace brisa::vars
