// The decode context of the document-tree decoder: one per decode call,
// owning the (pooled) parser whose nodes the decoders walk.
//
// A Context belongs to one thread. Nodes, and views into the text or the
// parse buffer, are valid only while the context lives; Delete (also run by
// the destructor) gives the parser back to the pool.
#pragma once

#include <string_view>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/optdec/node.h"
#include "brisa/internal/decoder/optdec/parser.h"
#include "brisa/internal/rt/type.h"
#include "kit/errors.h"

namespace brisa::optdec {

// Whether `t` is a dynamic target: brisa::Value, a map from string to
// brisa::Value, or a list of brisa::Value.
bool IsDynamicTarget(const rt::TypeRecord* t);

class Context {
 public:
  Context() = default;
  ~Context() { Delete(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Parses text[start..] for a target of type `target` (null: not a
  // dynamic target). On a parse failure the SyntaxError has positions
  // relative to `start` and the parsed text as its source (see Decode in
  // eface.h for the adjusted form).
  kit::Error Parse(std::string_view text, int64_t start, consts::Options opts, const rt::TypeRecord* target);

  Node Root() const { return Node(parser_->Root()); }
  consts::Options Options() const { return parser_->options; }
  const Parser* parser() const { return parser_; }
  // The parsed text (the corrected copy when the input held bad UTF-8).
  std::string_view Json() const { return parser_->Json; }
  // The parse buffer, where escaped strings hold their unescaped bytes.
  const char* Buffer() const { return parser_->padded.data(); }
  bool Utf8Inv() const { return parser_->Utf8Inv; }

  void Delete();

 private:
  Parser* parser_ = nullptr;
};

}  // namespace brisa::optdec
