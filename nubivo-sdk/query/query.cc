/*
 * Fills HTTP requests for an Action/Version style API and decodes the answers into the caller's
 * output, which is either a generic JSON map or a typed record. Build sets up the query and lets
 * the body helpers encode the parameters. Unmarshal reads the answer and looks for an error code
 * inside it even though the exchange succeeded; UnmarshalError handles answers already known to
 * have failed, and both build failures through the same function. Results travel through the
 * request: failures end up in its Error field, and metadata is copied to it when the output record
 * has a place for it.
 */
#include "nubivo-sdk/query/query.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brisa/api.h"
#include "nubivo-sdk/body/body.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/nubivoutil/values.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/response/response.h"
#include "nubivo-sdk/special/special.h"

namespace nubivoquery {

namespace {

using response::NubivoResponse;
using response::ResponseMetadata;

// Decoding with numbers kept as their decimal text (brisa::Number) in
// values of any JSON type.
constexpr brisa::API kNumberText = [] {
  // Starts from the compatible configuration so that the two decoders used by DecodeRecord differ
  // only in how they treat numbers.
  brisa::Config c = brisa::CompatConfig.config();
  c.UseNumber = true;
  return c.Froze();
}();

// 0 means that there is no HTTP answer.
int Status(const request::Request& r) { return r.HTTPResponse ? r.HTTPResponse->status : 0; }

void PrintReadErr(const kit::Error& err) { fmt::print(stdout, "read nubivobody err, {}\n", err.Message()); }
void PrintUnmarshalErr(const kit::Error& err) { fmt::print(stdout, "Unmarshal err, {}\n", err.Message()); }

// The whole answer body; none (with Error set) when it could not be read.
std::optional<std::string_view> ReadBody(request::Request& r) {
  kit::Error err;
  if (!r.HTTPResponse) err = kit::Error::New("no answer to read");
  else err = r.HTTPResponse->body_error;
  if (err) {
    PrintReadErr(err);
    r.Error = err;
    return std::nullopt;
  }
  // The view points into the request's answer, so it is valid only while that answer stays in
  // place and its body is unchanged.
  return std::string_view(r.HTTPResponse->body);
}

// True when the request has somewhere to decode an answer into, as a map or as a record.
bool DataFilled(const request::Request& r) {
  return protocol::GenericMapOf(r.Data) != nullptr || protocol::ShapeOf(r.Data).has_value();
}

// The output record's "Metadata" field (a ResponseMetadata, or an
// optional one); null when it has none.
const brisa::rt::FieldRecord* MetadataField(const brisa::rt::TypeRecord* t) {
  const brisa::rt::TypeRecord* md = brisa::rt::TypeOf<ResponseMetadata>();
  if (t->Kind() != brisa::rt::Kind::kRecord) return nullptr;
  for (size_t i = 0; i < t->NumField(); ++i) {
    const brisa::rt::FieldRecord& f = t->Field(i);
    // The name alone is not enough: a Metadata field of another type is passed over, because
    // SetOutputMetadata writes through the field's raw address.
    if (f.Name != "Metadata") continue;
    if (f.Type == md) return &f;
    if (f.Type->Kind() == brisa::rt::Kind::kPointer && f.Type->Elem() == md) return &f;
  }
  return nullptr;
}

// Hands the answer's metadata (possibly none) to an output record that has
// a Metadata field, with the status of the exchange; the request keeps a
// copy.
void SetOutputMetadata(request::Request& r, const protocol::Shape& out, const std::shared_ptr<ResponseMetadata>& md) {
  const brisa::rt::FieldRecord* f = MetadataField(out.Type);
  // Without such a field the request's own copy is not set either.
  if (f == nullptr) return;
  if (md) {
    // Written to the shared object before the copies are made, so the request and the output both
    // get the status.
    md->HTTPCode = Status(r);
    r.Metadata = *md;
  }
  void* fp = static_cast<char*>(out.Addr) + f->Offset;
  if (f->Type == brisa::rt::TypeOf<ResponseMetadata>()) {
    *static_cast<ResponseMetadata*>(fp) = md ? *md : ResponseMetadata{};
    return;
  }
  const auto* ops = f->Type->pointer_ops();
  // An answer without metadata clears the pointer, so the output doesn't keep metadata from
  // earlier use.
  if (!md) {
    ops->reset(fp);
    return;
  }
  if (ops->emplace == nullptr) return;  // a borrowed pointer: nothing to own the copy
  if (void* p = ops->emplace(fp)) *static_cast<ResponseMetadata*>(p) = *md;
}

// The JSON text of what is decoded into the output record.
kit::Result<std::string> EncodeValue(const std::any& v) {
  // Each any_cast matches the exact stored type, with no conversion, so a new kind of value needs
  // its own branch here or it ends in the unsupported type error.
  if (!v.has_value()) return std::string("null");
  if (const auto* raw = std::any_cast<response::RawMessage>(&v)) return raw->MarshalJSON();
  if (const auto* env = std::any_cast<NubivoResponse>(&v)) return brisa::CompatConfig.Marshal(*env);
  if (const auto* j = std::any_cast<nubivoutil::Json>(&v)) {
    // The replace handler substitutes invalid UTF-8; the default handler would throw from dump.
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (const auto* j = std::any_cast<nlohmann::json>(&v)) {
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (const auto* b = std::any_cast<brisa::Value>(&v)) return brisa::CompatConfig.Marshal(*b);
  if (const auto* s = std::any_cast<protocol::Shape>(&v); s && s->filled()) {
    return brisa::CompatConfig.MarshalAny(brisa::rt::AnyValue{s->Type, s->Addr});
  }
  return kit::Error::New(fmt::format("json: unsupported type: {}", v.type().name()));
}

// Numbers of a generic answer as their decimal text.
void NumbersToText(nubivoutil::Json& v) {
  // Works in place and descends through arrays and objects: {"a":[1,2.5]} becomes
  // {"a":["1","2.5"]}.
  if (v.is_number()) {
    v = v.dump();
  } else if (v.is_structured()) {
    for (auto& e : v) NumbersToText(e);
  }
}

kit::Result<nubivoutil::Json> DecodeGeneric(std::string_view body, bool numbers_as_text) {
  nubivoutil::Json m;
  try {
    m = nubivoutil::Json::parse(body);
  } catch (const nubivoutil::Json::parse_error& e) {
    // The parser's own text quotes the answer, which may hold a secret.
    return kit::Error::New(fmt::format("decode JSON answer fail: json: syntax error at byte {}", e.byte));
  } catch (const nubivoutil::Json::exception&) {
    return kit::Error::New("decode JSON answer fail: json: the document cannot be decoded");
  }
  // A null document passes and is returned as null, which Unmarshal treats as nothing to store. A
  // document such as [1] is refused with its type name, array.
  if (!m.is_object() && !m.is_null()) {
    return kit::Error::New(fmt::format("json: cannot unmarshal {} into a map", m.type_name()));
  }
  if (numbers_as_text) NumbersToText(m);
  return m;
}

// A null `envelope` makes the function ignore `body` and read the answer itself; an empty
// `prepared` makes it build the failure from the envelope's error.
void ProcessUnmarshalError(request::Request& r, NubivoResponse* envelope, std::string_view body, kit::Error prepared);

// Finds an error code inside a success answer: decodes the envelope (kept
// in `envelope`) and, when its metadata names an error, makes it the
// request's failure with status 400. True when an error was found.
bool ProcessBodyError(request::Request& r, NubivoResponse& envelope, std::string_view body) {
  auto decoded = response::DecodeEnvelope(body);
  if (!decoded) {
    PrintUnmarshalErr(decoded.error());
    r.Error = decoded.error();
    // An answer that can't be decoded also counts as an error found: the request already holds the
    // failure and the caller must stop.
    return true;
  }
  envelope = std::move(*decoded);
  const auto& md = envelope.ResponseMetadata;
  if (!md || !md->Error || md->Error->Code.empty()) return false;
  // The exchange succeeded; the status says what the envelope does.
  kit::Error failure =
      nubivoerr::NewRequestFailure(nubivoerr::New(md->Error->Code, md->Error->Message), 400, md->RequestId);
  ProcessUnmarshalError(r, &envelope, body, std::move(failure));
  return true;
}

// The failure of an error answer. Without an envelope the body is read and
// decoded here (the UnmarshalError case).
void ProcessUnmarshalError(request::Request& r, NubivoResponse* envelope, std::string_view body, kit::Error prepared) {
  NubivoResponse own;
  if (envelope == nullptr) {
    // With no place for an answer the body is not read at all, and a general failure carries the
    // HTTP status and request id.
    if (!DataFilled(r)) {
      r.Error = nubivoerr::NewRequestFailure(nubivoerr::New("ServiceUnavailableException", "service is unavailable"),
                                             Status(r), r.RequestID);
      return;
    }
    auto read = ReadBody(r);
    if (!read) return;
    body = *read;
    auto decoded = response::DecodeEnvelope(body);
    if (!decoded) {
      PrintUnmarshalErr(decoded.error());
      r.Error = decoded.error();
      return;
    }
    // `own` is declared at function scope because `envelope` points to it until the end.
    own = std::move(*decoded);
    envelope = &own;
  }
  // The configured hook sees the envelope first. An error from it becomes the request's failure
  // and skips everything below, including the metadata of the output.
  if (r.Config.CustomerUnmarshalError) {
    if (kit::Error err =
            r.Config.CustomerUnmarshalError(r.Context(), nubivobody::RequestMetadataOf(r, nullptr, false), *envelope)) {
      r.Error = std::move(err);
      return;
    }
  }
  // A body without the metadata block is decoded again in the flat error form, and its code and
  // message are put into new metadata so that the steps below handle both forms alike.
  if (!envelope->ResponseMetadata) {
    auto simple = response::DecodeSimpleError(body);
    if (!simple) {
      PrintUnmarshalErr(simple.error());
      r.Error = simple.error();
      return;
    }
    envelope->ResponseMetadata = std::make_shared<ResponseMetadata>();
    envelope->ResponseMetadata->Error = response::Error{0, simple->ErrorCode, simple->Message};
  }
  const auto& md = envelope->ResponseMetadata;
  if (prepared) {
    r.Error = std::move(prepared);
  } else {
    // Metadata without an error still produces a failure, with empty code and message.
    std::string code = md->Error ? md->Error->Code : "";
    std::string message = md->Error ? md->Error->Message : "";
    r.Error = nubivoerr::NewRequestFailure(nubivoerr::New(std::move(code), std::move(message)), Status(r),
                                           md->RequestId, r.Config.SimpleError.value_or(false));
  }
  if (protocol::GenericMapOf(r.Data) != nullptr) return;
  // The record gets its metadata on failure too, so a caller can read it next to the error.
  if (auto out = protocol::ShapeOf(r.Data)) SetOutputMetadata(r, *out, md);
}

kit::Error DecodeRecord(const protocol::Shape& out, std::string_view text, bool numbers_as_text) {
  brisa::api::Target target{out.Type->PtrTo(), out.Addr};
  kit::Error err = brisa::CompatConfig.UnmarshalTarget(text, target);
  // The second pass runs when number text was asked for or the plain pass failed, and its outcome
  // replaces the first error. Both passes write to the same record.
  if (err || numbers_as_text) err = kNumberText.UnmarshalTarget(text, target);
  return brisa::ErrorWithoutInput(err);
}

}  // namespace

void Build(request::Request& r) {
  base::Values query;
  query["Action"] = {r.Operation->Name};
  query["Version"] = {r.ClientInfo.APIVersion};
  if (r.Config.ExtraUserAgent && !r.Config.ExtraUserAgent->empty()) {
    const std::string& extra = *r.Config.ExtraUserAgent;
    // Makes sure of one leading slash: "tool" is added as "/tool", while "/tool" stays as it is.
    request::AddToUserAgent(r, extra.front() == '/' ? extra : "/" + extra);
  }
  if (nubivobody::WantsJson(r)) {
    r.HTTPRequest.header.Set("Content-Type", "application/json; charset=utf-8");
    nubivobody::BodyJson(query, r);
  } else {
    nubivobody::BodyParam(query, r);
  }
}

void Unmarshal(request::Request& r) {
  nubivoutil::Json* generic = protocol::GenericMapOf(r.Data);
  std::optional<protocol::Shape> out = protocol::ShapeOf(r.Data);
  // No destination means that the body is not read and no error is set.
  if (generic == nullptr && !out) return;
  auto body = ReadBody(r);
  if (!body) return;
  bool numbers_as_text =
      r.Config.ForceJsonNumberDecode && r.Config.ForceJsonNumberDecode(r.Context(), r.MergeRequestInfo());

  if (generic != nullptr) {
    auto m = DecodeGeneric(*body, numbers_as_text);
    if (!m) {
      PrintUnmarshalErr(m.error());
      r.Error = m.error();
      return;
    }
    // Merges at the top level only: {"a":1,"b":2} updated with {"b":3} gives {"a":1,"b":3}, and a
    // nested object is replaced whole. A null answer leaves the caller's map as it was.
    if (generic->is_object() && m->is_object()) generic->update(*m);
    else if (!m->is_null()) *generic = std::move(*m);
    auto code = nubivoutil::ObtainSdkValue("ResponseMetadata.Error.Code", *generic);
    if (!code) {
      r.Error = code.error();
      return;
    }
    if (code->has_value()) {
      NubivoResponse envelope;
      // The map already holds the answer at this point, so the caller keeps the data when a
      // failure is set. The result can be ignored because nothing follows.
      ProcessBodyError(r, envelope, *body);
    }
    return;
  }

  NubivoResponse envelope;
  // Runs before the result is decoded, so an answer that carries an error code never fills the
  // record's result fields.
  if (ProcessBodyError(r, envelope, *body)) return;
  SetOutputMetadata(r, *out, envelope.ResponseMetadata);
  std::any value;
  // The first source that applies wins: the configured hook, then a decoder registered for the
  // service name, then the envelope's plain result.
  if (r.Config.CustomerUnmarshalData) {
    value = r.Config.CustomerUnmarshalData(r.Context(), r.MergeRequestInfo(), envelope);
  } else if (const special::ResponseSpecial* shape = special::Lookup(r.ClientInfo.ServiceName)) {
    value = (*shape)(envelope, *out);
  } else {
    value = envelope.Result;
  }
  // Whatever its source, the value is turned into JSON text and decoded from there, so every kind
  // of value follows the same rules for filling the record.
  auto text = EncodeValue(value);
  if (!text) {
    PrintUnmarshalErr(text.error());
    r.Error = text.error();
    return;
  }
  if (kit::Error err = DecodeRecord(*out, *text, numbers_as_text)) {
    PrintUnmarshalErr(err);
    r.Error = std::move(err);
  }
}

void UnmarshalError(request::Request& r) { ProcessUnmarshalError(r, nullptr, {}, {}); }

// Does nothing, since metadata is set while Unmarshal or UnmarshalError decodes the body.
void UnmarshalMeta(request::Request&) {}

const request::NamedHandler& BuildHandler() {
  // Created on the first call and kept for the life of the program, so the returned reference
  // stays valid.
  static const request::NamedHandler h{"nubivosdk.nubivoquery.Build", Build};
  return h;
}
const request::NamedHandler& UnmarshalHandler() {
  static const request::NamedHandler h{"nubivosdk.nubivoquery.Unmarshal", Unmarshal};
  return h;
}
const request::NamedHandler& UnmarshalErrorHandler() {
  static const request::NamedHandler h{"nubivosdk.nubivoquery.UnmarshalError", UnmarshalError};
  return h;
}
const request::NamedHandler& UnmarshalMetaHandler() {
  static const request::NamedHandler h{"nubivosdk.nubivoquery.UnmarshalMeta", UnmarshalMeta};
  return h;
}

}  // namespace nubivoquery
