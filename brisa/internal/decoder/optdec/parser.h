// The document-tree parser: turns a whole JSON text into the node array of
// node.h in one pass.
//
// A Parser is pooled and serves one decode call on one thread. It keeps a
// private copy of the text followed by kPadding bytes (the parse buffer,
// where escaped strings are unescaped in place), and a node array of
// kDefaultNodes nodes. ParseWithPadding keeps its whole state in the parser
// record, so when the node array fills up (kCodeNodesFull) the caller can
// give it a larger array and call it again to continue; Parser::Parse does
// that retry once with an array that no text of that length can overflow.
//
// Node positions are 32-bit, so texts longer than kMaxTextSize are refused
// before parsing (CheckTextSize) rather than given wrapped positions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/optdec/node.h"
#include "kit/errors.h"

namespace brisa::optdec {

// Result codes of ParseWithPadding.
enum ParseCode : int {
  kCodeOK = 0,
  kCodeControlChar = 1,
  kCodeInvalidEscape = 2,
  kCodeInvalidNumber = 3,
  kCodeFloatInf = 4,
  kCodeEOF = 5,
  kCodeInvalidChar = 6,
  kCodeExpectKey = 7,
  kCodeExpectColon = 8,
  kCodeExpectObjectSep = 9,
  kCodeExpectArraySep = 10,
  kCodeNodesFull = 11,  // "failed in json visitor": the node array is full
  kCodeInvalidUnicode = 12,
  kCodeInvalidLiteral = 13,
  kCodeMaxDepth = 14,
};
// The message of a code ("eof", "expect a `:`", ...).
std::string_view ParseCodeMessage(int code);

inline constexpr size_t kDefaultNodes = 65536;
inline constexpr size_t kPadding = 64;
inline constexpr size_t kInitialPadded = 1 << 20;
inline constexpr int64_t kMaxDepth = 4096;
// The longest text whose byte positions (and node counts) fit in 32 bits.
inline constexpr uint64_t kMaxTextSize = 0xFFFFFFFFull;

// An error when a text of n bytes is too large for 32-bit node positions.
kit::Error CheckTextSize(uint64_t n);

struct JsonStat {
  uint32_t object = 0;
  uint32_t array = 0;
  uint32_t str = 0;
  uint32_t number = 0;
  uint32_t array_elems = 0;
  uint32_t object_keys = 0;
  uint32_t max_depth = 0;
};

// The parse routine's resumable state.
struct NodeBuf {
  size_t ncur = 0;      // next node to write
  int64_t parent = -1;  // the open container being filled, -1 outside any
  int64_t depth = 0;
  size_t nstart = 0;
  size_t nend = 0;
  JsonStat stat;
  int state = 0;  // what the routine expects next (parse.cc)
};

// Storage that default-initialises its elements: a node array is written
// before it is read, and zeroing one sized for a large text (half a node
// per byte) would touch far more memory than the nodes ever use.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};
using NodeStore = std::vector<RawNode, DefaultInitAllocator<RawNode>>;

class Parser {
 public:
  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Takes a parser from the process-wide pool and prepares it for text[a..]:
  // with ValidateString, text that is not valid UTF-8 is replaced by a
  // corrected private copy (Utf8Inv). Fails, giving the parser back, when
  // the text is too large. Safe from any thread.
  static kit::Error New(std::string_view text, int64_t a, consts::Options opts, Parser** out);
  // Clears the parser and returns it to the pool.
  void Free();

  // Parses the prepared text. Returns a ParseCode; on kCodeNodesFull the
  // node array is grown once and the parse continues.
  int Parse();
  // The SyntaxError of a non-zero code (positions relative to Json).
  kit::Error FixError(int code) const;

  int64_t Pos() const { return static_cast<int64_t>(cur - start); }
  const RawNode* Root() const { return nodes.data(); }
  size_t NodesWritten() const { return nbuf.ncur; }
  size_t NodeCapacity() const { return nodes.size(); }

  // The text being parsed: the input from the start position, or the
  // corrected copy.
  std::string_view Json;
  std::string corrected;
  // Copy of Json followed by kPadding bytes; escaped strings are unescaped
  // here in place.
  std::string padded;
  NodeStore nodes;
  // The pooled node array while a larger one is in use.
  NodeStore backup;
  consts::Options options = 0;
  size_t start = 0, cur = 0, end = 0;  // indexes into padded
  NodeBuf nbuf;
  // Open containers (node indexes), innermost last.
  std::vector<uint32_t> parents;
  bool Utf8Inv = false;
  bool isEface = false;
  // The deepest nesting the parse takes: one level less for a dynamic
  // value, whose decoder counts the level it is in.
  int64_t maxDepth = kMaxDepth;
};

// A JSON number at the head of text, read by the grammar of JSON text.
struct ScannedNumber {
  // kCodeOK; kCodeEOF when the text ends where a digit must come;
  // kCodeInvalidNumber (another byte there); kCodeFloatInf (beyond the
  // double range).
  int code = kCodeOK;
  // Past the number when it is valid; else the offset of the byte at fault.
  size_t end = 0;
  // With convert: NodeUint, NodeSint or NodeFloat and the node value ("-0"
  // is NodeSint 0; values too small for a double are 0 of their sign).
  uint8_t type = NodeUint;
  uint64_t val = 0;
};
ScannedNumber ScanNumber(std::string_view text, bool convert);
// Whether text is one JSON number and nothing else.
bool IsNumberText(std::string_view text);

// The double of a number node's type and value (NodeUint, NodeSint or
// NodeFloat). NodeSint 0 ("-0") is -0.0, which converting the integer 0
// would lose.
inline double NumberNodeF64(uint8_t type, uint64_t val) {
  switch (type) {
    case NodeUint:
      return static_cast<double>(val);
    case NodeSint:
      return val == 0 ? -0.0 : static_cast<double>(static_cast<int64_t>(val));
    default:
      return std::bit_cast<double>(val);
  }
}

// A float from a text that is one JSON number and nothing else; no words
// (inf, nan), no hexadecimal form, no sign '+', nothing beyond the double
// range: what JSON text itself may hold.
bool ParseJSONFloat(std::string_view text, double* out);

// The parse routine: continues from the parser's state and returns a code.
int ParseWithPadding(Parser* p);

}  // namespace brisa::optdec
