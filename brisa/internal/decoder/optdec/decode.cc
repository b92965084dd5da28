#include "brisa/internal/decoder/optdec/decode.h"

#include <string>

#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/compiler.h"
#include "brisa/internal/decoder/optdec/context.h"
#include "brisa/internal/decoder/optdec/eface.h"

namespace brisa::optdec {
namespace {

// Makes an error met while walking the nodes about the caller's whole text:
// positions count from its start, and a syntax error carries its message
// as text only.
kit::Error FixError(const kit::Error& err, std::string_view src, int64_t start) {
  if (const auto* s = dynamic_cast<const errors::SyntaxError*>(err.rep())) {
    return kit::Error::Make<errors::SyntaxError>(s->Pos + start, std::string(src), types::kErrOK, s->ErrMessage());
  }
  return Relocate(err, src, start);
}

// The text positions and sources refer to: with corrected input (invalid
// UTF-8 replaced), the text before `start` followed by the corrected text,
// kept in *whole.
std::string_view CorrectedSource(std::string_view text, int64_t start, const Context& ctx, std::string* whole) {
  if (!ctx.Utf8Inv()) return text;
  whole->reserve(static_cast<size_t>(start) + ctx.Json().size());
  whole->append(text.substr(0, static_cast<size_t>(start)));
  whole->append(ctx.Json());
  return *whole;
}

}  // namespace

kit::Error Decode(std::string_view text, int64_t* pos, consts::Options opts, const rt::TypeRecord* ptr_type,
                  void* target, std::string* corrected) {
  if (ptr_type == nullptr) return kit::Error::Make<errors::InvalidUnmarshalError>(nullptr);
  if (ptr_type->Kind() != rt::Kind::kPointer || target == nullptr) {
    return kit::Error::Make<errors::InvalidUnmarshalError>(ptr_type);
  }
  const int64_t start = *pos;
  if (start < 0 || static_cast<uint64_t>(start) > text.size()) {
    return kit::Errorf("brisa: start position {} outside a text of {} bytes", start, text.size());
  }
  const rt::TypeRecord* type = ptr_type->Elem();
  kit::Result<const DecFunc*> dec = FindOrCompile(type);
  if (!dec.ok()) return dec.error();

  Context ctx;  // gives the parser back on every way out
  kit::Error err = ctx.Parse(text, start, opts, type);
  if (ctx.parser() == nullptr) return err;  // the text could not even be taken

  // With corrected input, positions and sources refer to the corrected text.
  std::string whole;
  std::string_view src = CorrectedSource(text, start, ctx, &whole);
  if (!err) err = (*dec)->FromDom(target, ctx.Root(), ctx);
  *pos = start + ctx.parser()->Pos();
  if (err) err = FixError(err, src, start);
  if (corrected != nullptr && ctx.Utf8Inv()) *corrected = std::move(whole);
  return err;
}

kit::Error SyntaxCheck(std::string_view text, int64_t start, consts::Options opts, const rt::TypeRecord* ptr_type,
                       int64_t* end) {
  *end = -1;
  if (ptr_type == nullptr || ptr_type->Kind() != rt::Kind::kPointer) return {};
  if (start < 0 || static_cast<uint64_t>(start) > text.size()) return {};
  Context ctx;
  kit::Error err = ctx.Parse(text, start, opts, ptr_type->Elem());
  if (ctx.parser() == nullptr) return {};
  *end = start + ctx.parser()->Pos();
  if (!err) return {};
  std::string whole;
  std::string_view src = CorrectedSource(text, start, ctx, &whole);
  return FixError(err, src, start);
}

}  // namespace brisa::optdec
