// The encoder switches read from the environment once, on first use. A
// variable counts as set when its value is not empty (so "0" also turns it
// on).
#pragma once

namespace brisa::vars {

// BRISA_ENCODER_USE_VM: encode with the interpreter instead of generated
// machine code.
bool UseVM();
// BRISA_SYNC_GC: debugging aid of the machine-code back end (tracing).
bool SyncGC();

// The rule both switches follow, for a variable's value (null: unset).
bool IsSet(const char* value);

}  // namespace brisa::vars
