// The node model of the document-tree decoder.
//
// A parsed document is a flat array of 16-byte nodes in document order, one
// per value: an object node is followed by its members as (key, value) node
// pairs, an array node by its elements, nested containers recursively, so a
// container's next sibling lies `span` nodes after it. The first node is the
// root value.
//
// RawNode is the stored form; Node is a cursor (the address of a RawNode)
// with typed accessors. Accessors that need the text or the option bits take
// the decode Context (context.h). Nodes and every view they hand out point
// into the parser of that context and stay valid only while it lives;
// owned copies (std::string results) outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace brisa::optdec {

class Context;

// Node type codes: bits 0-2 give the kind (0 null, 2 boolean, 3 number,
// 4 string, 6 object, 7 array), bits 3-4 the variant.
enum NodeType : uint8_t {
  NodeNull = 0,
  NodeFalse = 2,
  NodeTrue = 10,
  NodeUint = 3,        // val: the integer (unsigned)
  NodeSint = 11,       // val: the integer (signed, negative; 0 for "-0")
  NodeFloat = 19,      // val: the double's bits
  NodeRawNumber = 27,  // val: length of the number text (UseNumber for dynamic targets, or beyond the double range)
  NodeString = 4,      // val: length of the content; position: first content byte
  NodeStringEsc = 12,  // val: length of the unescaped content, stored at position in the parse buffer
  NodeObject = 6,      // val: low 32 bits member count, high 32 bits nodes spanned (itself included)
  NodeArray = 7,       // val: low 32 bits element count, high 32 bits nodes spanned
};

// typ: bits 0-7 the type code, bits 32-63 the byte position in the parsed
// text (see NodeType for what it points at); bits 8-31 are zero.
// No member initialisers: the parser's node arrays are left unwritten
// until a node is put (see NodeStore); RawNode{} is still all zero.
struct RawNode {
  uint64_t typ;
  uint64_t val;
};
static_assert(sizeof(RawNode) == 16);

class Node {
 public:
  Node() = default;
  explicit Node(const RawNode* p) : p_(p) {}

  const RawNode* raw() const { return p_; }
  friend bool operator==(Node a, Node b) { return a.p_ == b.p_; }

  // Plain reads.
  uint8_t Type() const { return static_cast<uint8_t>(p_->typ & 0xFF); }
  int64_t Position() const { return static_cast<int64_t>(p_->typ >> 32); }
  uint64_t U64() const { return p_->val; }
  int64_t I64() const { return static_cast<int64_t>(p_->val); }
  double F64() const;
  bool IsNull() const { return Type() == NodeNull; }
  bool Bool() const { return Type() == NodeTrue; }
  bool IsStr() const { return Type() == NodeString || Type() == NodeStringEsc; }
  bool IsRawNumber() const { return Type() == NodeRawNumber; }
  bool IsObject() const { return Type() == NodeObject; }
  bool IsArray() const { return Type() == NodeArray; }
  // Member or element count of a container.
  uint32_t Len() const { return static_cast<uint32_t>(p_->val); }
  // Nodes a container spans, itself included.
  uint32_t Span() const { return static_cast<uint32_t>(p_->val >> 32); }
  // The following sibling (past all nodes of a container).
  Node Next() const { return Node(p_ + ((Type() == NodeObject || Type() == NodeArray) ? Span() : 1)); }
  // The first node after a container node (its first key or element).
  Node Children() const { return Node(p_ + 1); }
  // The node right after this one.
  Node Advance() const { return Node(p_ + 1); }

  // Conversions; false ("not ok") when the node cannot give the value.
  bool AsBool(bool* out) const;
  // NodeUint; NodeRawNumber text as an unsigned decimal.
  bool AsU64(const Context& ctx, uint64_t* out) const;
  // NodeUint up to INT64_MAX, NodeSint; NodeRawNumber text as a signed decimal.
  bool AsI64(const Context& ctx, int64_t* out) const;
  // Any number node ("-0" gives -0.0); raw text out of the double range is
  // not ok.
  bool AsF64(const Context& ctx, double* out) const;
  // Whether the node is the integer "-0" (a NodeSint 0, or NodeRawNumber
  // text "-0"): a sign that an unsigned target refuses as malformed.
  bool IsMinusZero(const Context& ctx) const;
  // String content: owned copy (escapes resolved).
  bool AsStr(const Context& ctx, std::string* out) const;
  // String content as a view: into the text (NodeString) or the parse
  // buffer (NodeStringEsc, unescaped).
  bool AsStrRef(const Context& ctx, std::string_view* out) const;
  // A new copy of what AsStrRef gives.
  bool AsStringText(const Context& ctx, std::string* out) const;
  // Content of a NodeString in the text (no check).
  std::string_view StringRef(const Context& ctx) const;
  // A copy of the unescaped content of a NodeStringEsc (no check).
  std::string StringCopyEsc(const Context& ctx) const;
  // Text of a NodeRawNumber (no check).
  std::string_view Number(const Context& ctx) const;
  // Whether a NodeString's content equals name byte for byte.
  bool Equal(const Context& ctx, std::string_view name) const;
  // Number text: a string whose content is a valid number, or the text of
  // a number node.
  bool AsNumber(const Context& ctx, std::string* out) const;
  bool NonstrAsNumber(const Context& ctx, std::string* out) const;
  // The node's JSON text as it stands in the input (a string with its
  // quotes and escapes). Every parsed node has one.
  std::string_view AsRaw(const Context& ctx) const;

  // Readers of values held inside a string ("123", "true"); the content
  // "null" gives the zero value.
  bool ParseI64(const Context& ctx, int64_t* out) const;
  bool ParseU64(const Context& ctx, uint64_t* out) const;
  bool ParseF64(const Context& ctx, double* out) const;
  bool ParseBool(const Context& ctx, bool* out) const;
  bool ParseString(const Context& ctx, std::string* out) const;
  bool ParseNumber(const Context& ctx, std::string* out) const;

 private:
  const RawNode* p_ = nullptr;
};

// Text scanners.
// From pos, accepts the bytes of a number (0-9 . - + e E) and stops without
// error at ',', ']', '}', JSON white space or the end. Any other byte gives
// a SyntaxError "invalid number" at it. Returns the end.
kit::Error SkipNumberFast(std::string_view text, int64_t pos, int64_t* end);
// The whole text must be number bytes, possibly cut at ',', ']' or '}'
// (white space is refused); the empty text is refused at 0.
kit::Error ValidNumberFast(std::string_view text);
// The raw text of the one value at pos (white space before it skipped).
kit::Error SkipOneFast(std::string_view text, int64_t pos, std::string_view* raw);
// The text as a JSON boolean / JSON string (surrounding white space allowed).
kit::Error ParseBoolText(std::string_view text, bool* out);
kit::Error UnquoteText(std::string_view text, std::string* out);

}  // namespace brisa::optdec
