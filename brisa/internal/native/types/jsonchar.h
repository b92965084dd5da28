// Byte classes of JSON text, for the C++ side of the codec. (The native
// routines keep their own copies: they are compiled once per instruction
// set, and must not share inline functions with the rest of the program.)
#pragma once

namespace brisa::types {

// JSON white space: space, tab, line feed, carriage return.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes a number's text is made of: digits, '.', '-', '+', 'e', 'E'.
// The fast skip takes any run of them as one number.
inline bool IsNumberByte(char c) { return IsDigit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'; }

}  // namespace brisa::types
