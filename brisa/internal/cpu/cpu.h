// Processor features that choose the native routines' build, and the
// BRISA_MODE switch that can turn AVX2 off.
//
// Read once, on first use (thread-safe), and constant afterwards.
#pragma once

#include <optional>
#include <string_view>

namespace brisa::cpu {

// Whether the processor has AVX2 (cleared by BRISA_MODE "noavx" and
// "noavx2") and SSE2. An unknown BRISA_MODE value stops the process with
// "invalid mode: '<value>', should be one of 'auto', 'noavx', 'noavx2'".
bool HasAVX2();
bool HasSSE();

// What a BRISA_MODE value asks: true = AVX2 allowed, false = never; empty
// for a value that is not one of "", "auto", "noavx", "noavx2".
std::optional<bool> ModeAllowsAVX2(std::string_view mode);

}  // namespace brisa::cpu
