#include "brisa/internal/decoder/optdec/eface.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "brisa/internal/base64/base64.h"
#include "brisa/internal/decoder/errors/errors.h"
#include "brisa/internal/decoder/optdec/decoders.h"
#include "brisa/internal/envs/envs.h"
#include "brisa/internal/rt/describe.h"
#include "kit/fatal.h"
#include <fmt/format.h>

namespace brisa::optdec {
namespace {

void Keep(kit::Error* first, kit::Error err) {
  if (!*first && err) *first = std::move(err);
}

// A number node by the option bits. False when the chosen conversion
// fails; *type is then the type it was converting to.
bool NumberValue(const Context& ctx, Node n, brisa::Value* out, const rt::TypeRecord** type) {
  const consts::Options opts = ctx.Options();
  if ((opts & consts::UseNumber) != 0) {
    std::string text;
    if (n.AsNumber(ctx, &text)) {
      *out = brisa::Number{std::move(text)};
      return true;
    }
    *type = rt::TypeOf<brisa::Number>();
    return false;
  }
  if ((opts & consts::UseInt64) != 0) {
    int64_t i;
    if (n.AsI64(ctx, &i)) {
      *out = i;
      return true;
    }
  }
  double d;
  if (n.AsF64(ctx, &d)) {
    *out = d;
    return true;
  }
  *type = rt::TypeOf<double>();
  return false;
}

struct Frame {
  brisa::Value* con;
  uint32_t remain;
  uint32_t index;  // next element of an array
  bool is_object;
};

// Builds the value at the cursor without recursion: containers being
// filled wait on an explicit stack, so nesting depth costs no native stack.
kit::Error Walk(const Context& ctx, Node* cursor, brisa::Value* out) {
  kit::Error first;
  std::vector<Frame> stack;
  // Converts the node at the cursor into *slot; a non-empty container is
  // created with its room and pushed to be filled.
  auto place = [&](brisa::Value* slot) {
    const Node n = *cursor;
    switch (n.Type()) {
      case NodeNull:
        *slot = brisa::Value();
        *cursor = n.Advance();
        return;
      case NodeFalse:
      case NodeTrue:
        *slot = n.Bool();
        *cursor = n.Advance();
        return;
      case NodeString:
      case NodeStringEsc: {
        std::string s;
        n.AsStr(ctx, &s);
        *slot = std::move(s);
        *cursor = n.Advance();
        return;
      }
      case NodeUint:
      case NodeSint:
      case NodeFloat:
      case NodeRawNumber: {
        const rt::TypeRecord* type = nullptr;
        if (!NumberValue(ctx, n, slot, &type)) {
          *slot = brisa::Value();
          // Without UseNumber a dynamic value holds a double, which a number
          // beyond its range cannot be.
          const bool inf = n.IsRawNumber() && (ctx.Options() & consts::UseNumber) == 0;
          Keep(&first, inf ? kit::Error::Make<errors::SyntaxError>(n.Position(), std::string(), types::kErrOK,
                                                                   std::string(ParseCodeMessage(kCodeFloatInf)))
                           : Mismatch(n, type));
        }
        *cursor = n.Next();
        return;
      }
      case NodeObject:
        *slot = brisa::Value::Object();
        *cursor = n.Children();
        if (n.Len() > 0) stack.push_back({slot, n.Len(), 0, true});
        return;
      case NodeArray: {
        brisa::Value::Array arr;
        arr.resize(n.Len());
        *slot = std::move(arr);
        *cursor = n.Children();
        if (n.Len() > 0) stack.push_back({slot, n.Len(), 0, false});
        return;
      }
      default:
        // Only the parser writes nodes; an unknown code is a broken
        // invariant, not bad input.
        kit::Fatal(fmt::format("brisa: unknown node type {}", static_cast<int>(n.Type())));
    }
  };
  place(out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.remain == 0) {
      stack.pop_back();
      continue;
    }
    f.remain--;
    brisa::Value* slot;
    if (f.is_object) {
      std::string key;
      cursor->AsStr(ctx, &key);
      *cursor = cursor->Advance();
      slot = &(*f.con->if_object())[std::move(key)];
    } else {
      slot = &(*f.con->if_array())[f.index++];
    }
    place(slot);  // may push: f is not used after this
  }
  return first;
}

template <class T>
kit::Error SliceOf(const Context& ctx, Node* cursor, std::vector<T>* dst, bool (*conv)(const Context&, Node, T*)) {
  const Node n = *cursor;
  if (!n.IsArray()) {
    *cursor = n.Next();
    return Mismatch(n, rt::TypeOf<std::vector<T>>());
  }
  dst->resize(n.Len());
  kit::Error first;
  Node c = n.Children();
  for (uint32_t i = 0; i < n.Len(); i++) {
    T v{};
    if (conv(ctx, c, &v)) {
      (*dst)[i] = std::move(v);
    } else {
      if constexpr (std::is_unsigned_v<T>) {
        Keep(&first, UnsignedMismatch(c, ctx, rt::TypeOf<T>()));
      } else {
        Keep(&first, Mismatch(c, rt::TypeOf<T>()));
      }
    }
    c = c.Next();
  }
  *cursor = c;
  return first;
}

// Fills the map dst from the object at *cursor, leaving *cursor after it:
// each member's value is read by read_value(&node, &value), which leaves the
// node after the value. A member whose value fails is stored as the reader
// left it, and the first error is returned once the whole object is read.
template <class M, class ReadValue>
kit::Error AsMap(const Context& ctx, Node* cursor, M* dst, ReadValue read_value) {
  const Node n = *cursor;
  if (!n.IsObject()) {
    *cursor = n.Next();
    return Mismatch(n, rt::TypeOf<M>());
  }
  kit::Error first;
  Node c = n.Children();
  for (uint32_t i = 0; i < n.Len(); i++) {
    std::string key;
    c.AsStr(ctx, &key);
    c = c.Advance();
    typename M::mapped_type v;
    Keep(&first, read_value(&c, &v));
    (*dst)[std::move(key)] = std::move(v);
  }
  *cursor = c;
  return first;
}

}  // namespace

kit::Error AsEface(const Context& ctx, Node* cursor, brisa::Value* out) {
  const consts::Options opts = ctx.Options();
  if (envs::UseFastMap() && (opts & (consts::CopyString | consts::UseInt64)) == 0 && ctx.parser()->isEface) {
    return AsEfaceFast(ctx, cursor, out);
  }
  return AsEfaceFallback(ctx, cursor, out);
}

kit::Error AsEfaceFallback(const Context& ctx, Node* cursor, brisa::Value* out) { return Walk(ctx, cursor, out); }

kit::Error AsEfaceFast(const Context& ctx, Node* cursor, brisa::Value* out) {
  // Owned values leave nothing to reference or box from pools: the fast
  // path is the same walk, which never fails without UseInt64.
  return Walk(ctx, cursor, out);
}

kit::Error AsMapEface(const Context& ctx, Node* cursor, brisa::Value::Object* dst) {
  return AsMap(ctx, cursor, dst, [&](Node* c, brisa::Value* v) { return AsEface(ctx, c, v); });
}

kit::Error AsMapString(const Context& ctx, Node* cursor, std::map<std::string, std::string>* dst) {
  return AsMap(ctx, cursor, dst, [&](Node* c, std::string* v) {
    kit::Error err;
    if (!c->AsStr(ctx, v)) err = Mismatch(*c, rt::TypeOf<std::string>());
    *c = c->Next();
    return err;
  });
}

kit::Error AsSliceEface(const Context& ctx, Node* cursor, brisa::Value::Array* dst) {
  const Node n = *cursor;
  if (!n.IsArray()) {
    *cursor = n.Next();
    return Mismatch(n, rt::TypeOf<brisa::Value::Array>());
  }
  dst->resize(n.Len());
  kit::Error first;
  Node c = n.Children();
  for (uint32_t i = 0; i < n.Len(); i++) Keep(&first, AsEface(ctx, &c, &(*dst)[i]));
  *cursor = c;
  return first;
}

kit::Error AsSliceI32(const Context& ctx, Node* cursor, std::vector<int32_t>* dst) {
  return SliceOf<int32_t>(ctx, cursor, dst, [](const Context& c, Node n, int32_t* out) {
    int64_t v;
    if (!n.AsI64(c, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  });
}

kit::Error AsSliceI64(const Context& ctx, Node* cursor, std::vector<int64_t>* dst) {
  return SliceOf<int64_t>(ctx, cursor, dst, [](const Context& c, Node n, int64_t* out) { return n.AsI64(c, out); });
}

kit::Error AsSliceU32(const Context& ctx, Node* cursor, std::vector<uint32_t>* dst) {
  return SliceOf<uint32_t>(ctx, cursor, dst, [](const Context& c, Node n, uint32_t* out) {
    uint64_t v;
    if (!n.AsU64(c, &v) || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  });
}

kit::Error AsSliceU64(const Context& ctx, Node* cursor, std::vector<uint64_t>* dst) {
  return SliceOf<uint64_t>(ctx, cursor, dst, [](const Context& c, Node n, uint64_t* out) { return n.AsU64(c, out); });
}

kit::Error AsSliceString(const Context& ctx, Node* cursor, std::vector<std::string>* dst) {
  return SliceOf<std::string>(ctx, cursor, dst,
                              [](const Context& c, Node n, std::string* out) { return n.AsStr(c, out); });
}

kit::Error AsSliceBytes(const Context& ctx, Node* cursor, std::string* dst) {
  const Node n = *cursor;
  *cursor = n.Next();
  std::string_view s;
  if (n.AsStrRef(ctx, &s)) {
    kit::Result<std::string> r = base64::DecodeBase64(s);
    if (r.ok()) {
      *dst = std::move(r).value();
      return {};
    }
  }
  return Mismatch(n, rt::TypeOf<std::vector<uint8_t>>());
}

kit::Error Relocate(const kit::Error& err, std::string_view src, int64_t start) {
  if (!err) return err;
  if (const auto* m = dynamic_cast<const errors::MismatchTypeError*>(err.rep())) {
    return kit::Error::Make<errors::MismatchTypeError>(m->Pos + start, std::string(src), m->Type);
  }
  if (const auto* s = dynamic_cast<const errors::SyntaxError*>(err.rep())) {
    return kit::Error::Make<errors::SyntaxError>(s->Pos + start, std::string(src), s->Code, s->Msg);
  }
  return err;
}

kit::Error DecodeValue(std::string_view text, int64_t* pos, consts::Options opts, brisa::Value* out,
                       std::string* corrected) {
  const int64_t start = *pos;
  Context ctx;
  kit::Error err = ctx.Parse(text, start, opts, rt::TypeOf<brisa::Value>());
  // Positions refer to the corrected text when there is one.
  std::string whole;
  std::string_view src = text;
  if (ctx.parser() != nullptr && ctx.Utf8Inv()) {
    whole.reserve(static_cast<size_t>(start) + ctx.Json().size());
    whole.append(text.substr(0, static_cast<size_t>(start)));
    whole.append(ctx.Json());
    src = whole;
  }
  if (err) return Relocate(err, src, start);
  Node root = ctx.Root();
  err = AsEface(ctx, &root, out);
  *pos = start + ctx.parser()->Pos();
  if (corrected != nullptr && ctx.Utf8Inv()) *corrected = std::move(whole);
  if (err) return Relocate(err, corrected != nullptr && ctx.Utf8Inv() ? *corrected : src, start);
  return {};
}

}  // namespace brisa::optdec
