// Decoding nodes into dynamic values (brisa::Value) and into plain lists
// and maps whose element type needs no type description walk.
//
// Every operation takes the decode context and a node cursor; it converts
// the value at the cursor and leaves the cursor on the node after the whole
// value. A conversion that does not fit gives a MismatchTypeError at the
// node's position (relative to the parsed text, empty source; "-0" for an
// unsigned element is a SyntaxError there instead) and goes on
// with the remaining entries: the first such error is returned after the
// container is filled. DecodeValue turns those into errors about the
// caller's whole text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/internal/decoder/consts/options.h"
#include "brisa/internal/decoder/optdec/context.h"
#include "brisa/internal/decoder/optdec/node.h"
#include "brisa/value.h"
#include "kit/errors.h"

namespace brisa::optdec {

// The value at the cursor: null, bool, number (float64 by default; number
// text under UseNumber; under UseInt64 int64 for integers that fit, float64
// otherwise), string (always an owned copy), array or object. Takes the
// non-recursive path when the context allows it (UseFastMap with neither
// CopyString nor UseInt64); both paths give the same value.
kit::Error AsEface(const Context& ctx, Node* cursor, brisa::Value* out);
// The recursive conversion.
kit::Error AsEfaceFallback(const Context& ctx, Node* cursor, brisa::Value* out);
// The non-recursive conversion (never fails on a parsed document).
kit::Error AsEfaceFast(const Context& ctx, Node* cursor, brisa::Value* out);

// Object members added to (or overwriting entries of) *dst; entries the
// document does not name are kept.
kit::Error AsMapEface(const Context& ctx, Node* cursor, brisa::Value::Object* dst);
// The same for a map from text to text: a value that is not a string
// stores its key with the empty text and is a mismatch.
kit::Error AsMapString(const Context& ctx, Node* cursor, std::map<std::string, std::string>* dst);

// Array elements into *dst, resized to the element count (existing storage
// reused: a rejected element keeps what its slot held, zero when new).
kit::Error AsSliceEface(const Context& ctx, Node* cursor, brisa::Value::Array* dst);
kit::Error AsSliceI32(const Context& ctx, Node* cursor, std::vector<int32_t>* dst);
kit::Error AsSliceI64(const Context& ctx, Node* cursor, std::vector<int64_t>* dst);
kit::Error AsSliceU32(const Context& ctx, Node* cursor, std::vector<uint32_t>* dst);
kit::Error AsSliceU64(const Context& ctx, Node* cursor, std::vector<uint64_t>* dst);
kit::Error AsSliceString(const Context& ctx, Node* cursor, std::vector<std::string>* dst);
// A string holding standard base64 (with padding), decoded.
kit::Error AsSliceBytes(const Context& ctx, Node* cursor, std::string* dst);

// Decodes the one value at text[*pos..] into *out and moves *pos past it
// (trailing text is the caller's business). Errors are about the whole
// text: positions count from its start. With ValidateString, input that is
// not valid UTF-8 is decoded from a corrected copy; then *corrected (when
// given) receives the whole text with the correction, which *pos and error
// positions refer to.
kit::Error DecodeValue(std::string_view text, int64_t* pos, consts::Options opts, brisa::Value* out,
                       std::string* corrected = nullptr);

// Turns an error made while walking nodes (positions relative to the parsed
// text, empty source) into one about `src`, shifting positions by `start`.
kit::Error Relocate(const kit::Error& err, std::string_view src, int64_t start);

}  // namespace brisa::optdec
