/*
 * Borrows a parser from the pool, sets it up for the target type and runs it over the text,
 * keeping it until the next parse or Delete.
 */
#include "brisa/internal/decoder/optdec/context.h"

#include "brisa/internal/rt/any.h"
#include "brisa/internal/rt/describe.h"
#include "brisa/value.h"

namespace brisa::optdec {

bool IsDynamicTarget(const rt::TypeRecord* t) {
  return t != nullptr &&
         (t == rt::TypeOf<brisa::Value>() || t == rt::TypeOf<Value::Object>() || t == rt::TypeOf<Value::Array>());
}

kit::Error Context::Parse(std::string_view text, int64_t start, consts::Options opts, const rt::TypeRecord* target) {
  Delete();
  if (kit::Error err = Parser::New(text, start, opts, &parser_)) return err;
  parser_->isEface = IsDynamicTarget(target);
  if (target == rt::TypeOf<brisa::Value>()) parser_->maxDepth = kMaxDepth - 1;
  int code = parser_->Parse();
  // The parser stays held after a failure: Decode and SyntaxCheck still read its position and
  // corrected text.
  if (code != kCodeOK) return parser_->FixError(code);
  return {};
}

void Context::Delete() {
  if (parser_ != nullptr) {
    parser_->Free();
    parser_ = nullptr;
  }
}

}  // namespace brisa::optdec
