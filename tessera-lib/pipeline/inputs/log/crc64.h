// CRC-64 with the ISO 3309 polynomial, as the log input checksums the head
// of every file it reads: reflected input and output, initial value and
// final exclusive-or all ones. The check value of "123456789" is
// 0xB90956C775A41001.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace loginput {

// The CRC of `data` continued from `crc` (0 starts a new one).
uint64_t Crc64ISO(std::string_view data, uint64_t crc = 0);

// The head checksum as the read states store it: the CRC of `data` in
// unsigned decimal. No bytes give "0".
std::string Generate(std::string_view data);

}  // namespace loginput
