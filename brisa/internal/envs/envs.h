// The codec's switches read from the environment once, on first use.
#pragma once

namespace brisa::envs {

// BRISA_USE_OPTDEC: the document-tree decoder is the decoding back end. On
// only when the variable is exactly "1".
bool UseOptDec();
// BRISA_USE_FASTMAP: the fast field-name tables and dynamic-value path. On
// only when exactly "1".
bool UseFastMap();
// BRISA_PERF_MAP: loaded machine code is listed in perf's JIT map
// (/tmp/perf-<pid>.map), so that profiles name generated routines. On only
// when exactly "1".
bool UsePerfMap();

// The rule the switches follow, for a variable's value (null: unset).
bool IsOn(const char* value);

}  // namespace brisa::envs
