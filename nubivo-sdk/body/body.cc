/*
 * Turns a request's parameters into a URL query, a form body or a JSON body, and prepares the
 * masked parameter map for the request log. BodyParam flattens the parameters into query values,
 * adds the configured extras and encodes them. BodyJson fills a missing ClientToken, encodes the
 * input, lets the configured hook edit it and stores the text. Both read Params as a typed shape
 * or a generic map, and on failure they set the request's Error and return before writing a body
 * or query.
 */
#include "nubivo-sdk/body/body.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brisa/api.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/nubivoutil/values.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/private/protocol/queryutil/queryutil.h"

namespace nubivobody {

namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kJsonMarker = "application/json";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kFormMarker = "x-www-form-urlencoded";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded; charset=utf-8";
constexpr std::string_view kClientToken = "ClientToken";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The parameter maps of the structured request log are made only when the
// log level asks for them.
bool StructuredLogOn(const request::Request& r) {
  return nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithInputAndOutput) ||
         nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithOutput);
}

// The words whose parameters the request log masks: the configured ones
// and, always, those of secrets (keys, tokens, plaintexts, passwords).
std::vector<std::string> Sensitives(const request::Request& r) {
  std::vector<std::string> words = nubivoutil::AnswerSecretWords();
  if (r.Config.LogSensitives) words.insert(words.end(), r.Config.LogSensitives->begin(), r.Config.LogSensitives->end());
  return words;
}

// The default text form of a generic parameter's value.
std::string ValueText(const nubivoutil::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Values are appended, so a name that is already present keeps its earlier value and gains
// another.
void AddAll(base::Values& to, const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) to[k].push_back(v);
}

// JSON text safe inside HTML: <, >, & and the line and paragraph
// separators as \u escapes, as the input record's own encoding writes them.
// Outside strings JSON holds none of these bytes.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the three-byte separator; the loop's own step passes the
      // first. A sequence cut off by the end of the text is copied as it stands.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives an empty top-level optional text field named ClientToken of the
// caller's record a new token.
kit::Error FillClientToken(const protocol::Shape& in) {
  if (in.Type->Kind() != brisa::rt::Kind::kRecord) return {};
  for (size_t i = 0; i < in.Type->NumField(); ++i) {
    const brisa::rt::FieldRecord& f = in.Type->Field(i);
    if (f.Name != kClientToken || f.Type->Kind() != brisa::rt::Kind::kPointer ||
        f.Type->Elem()->Kind() != brisa::rt::Kind::kString) {
      continue;
    }
    void* fp = static_cast<char*>(in.Addr) + f.Offset;
    const auto* ops = f.Type->pointer_ops();
    // A pointer that is already set keeps the caller's token, even if that string is empty. Only a
    // null pointer is filled.
    if (!ops->is_null(fp) || ops->emplace == nullptr) continue;
    auto token = protocol::GetIdempotencyToken();
    if (!token) return token.error();
    // Creates the string behind the pointer inside the caller's record, so the encoding that
    // follows picks it up.
    void* s = ops->emplace(fp);
    if (s == nullptr) return kit::Error::New("make idempotency token field fail: out of memory");
    if (f.Type->Elem()->string_ops()->assign(s, token->data(), token->size()) != brisa::rt::OpStatus::kOk) {
      return kit::Error::New("set idempotency token fail: out of memory");
    }
  }
  return {};
}

// The JSON text of the request's input: the record's own encoding, or the
// generic map's members in order.
kit::Result<std::string> EncodeParams(const request::Request& r) {
  if (auto in = protocol::ShapeOf(r.Params)) {
    return brisa::CompatConfig.MarshalAny(brisa::rt::AnyValue{in->Type, in->Addr});
  }
  if (const nubivoutil::Json* m = protocol::GenericMapOf(r.Params)) {
    // The record's encoder is not used for a generic map, so the HTML escapes are applied here to
    // give both kinds of input the same form.
    return EscapeHTML(m->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Parameters that are neither a shape nor a generic map are sent as JSON null.
  return std::string("null");
}

}  // namespace

custom::RequestMetadata RequestMetadataOf(request::Request& r, base::Values* raw_query, bool with_request) {
  custom::RequestMetadata meta = r.HookMetadata();
  if (with_request) meta.Request = &r.HTTPRequest;
  meta.RawQuery = raw_query;
  return meta;
}

bool WantsJson(const request::Request& r) {
  std::string method = Upper(r.HTTPRequest.method);
  // The method is compared in upper case and the content type in lower case, so "post" with
  // "Application/JSON; charset=utf-8" counts as JSON.
  if (method != "PUT" && method != "POST" && method != "DELETE" && method != "PATCH") return false;
  return Lower(r.HTTPRequest.header.Get(kContentType)).find(kJsonMarker) != std::string::npos;
}

void BodyParam(base::Values& query, request::Request& r) {
  std::string content_type = Lower(r.HTTPRequest.header.Get(kContentType));
  // POST means form mode whatever its content type says; the header is overwritten below. Another
  // method needs the form marker in its content type.
  bool form = Upper(r.HTTPRequest.method) == "POST" ||
              (!content_type.empty() && content_type.find(kFormMarker) != std::string::npos);
  // What is left is a call other than POST: one without a content type goes on to the URL query,
  // while a PUT with "text/plain" ends here.
  if (!form && !content_type.empty()) {
    r.Error = nubivoerr::New("SerializationError", "not support such content-type");
    return;
  }
  base::Values form_values;
  // In form mode the parameters gather apart from the query; otherwise they join Action and
  // Version directly.
  base::Values& params = form ? form_values : query;

  if (const nubivoutil::Json* m = protocol::GenericMapOf(r.Params)) {
    // A generic value that is not an object has no names to send and adds nothing.
    if (m->is_object()) {
      for (const auto& [k, v] : m->items()) params[k].push_back(ValueText(v));
    }
  } else if (auto in = protocol::ShapeOf(r.Params)) {
    if (kit::Error err = queryutil::Parse(params, *in)) {
      r.Error = nubivoerr::New("SerializationError", "failed encoding Query request", err);
      return;
    }
  }

  kit::Context ctx = r.Context();
  if (r.Config.ExtraHttpParameters) AddAll(params, r.Config.ExtraHttpParameters(ctx));
  if (r.Config.ExtraHttpParametersWithMeta) {
    // The hook is handed the URL's query values in both modes, so in form mode it does not see the
    // parameters collected for the body.
    AddAll(params, r.Config.ExtraHttpParametersWithMeta(ctx, RequestMetadataOf(r, &query)));
  }

  if (form) {
    // Encoded after the hooks have run, so that a change they make to the query values is sent.
    r.HTTPRequest.url.raw_query = base::EncodeQuery(query);
    r.HTTPRequest.header.Set(kContentType, std::string(kFormContentType));
    r.SetBufferBody(base::EncodeQuery(form_values));
    return;
  }
  std::string encoded = base::EncodeQuery(query);
  // The log's map is built from the encoded text, so this has to come before the text is moved
  // into the URL.
  auto input = nubivoutil::ParameterToMap(encoded, Sensitives(r), StructuredLogOn(r));
  if (input) r.Input = std::move(*input);
  else r.Input.reset();
  r.HTTPRequest.url.raw_query = std::move(encoded);
}

void BodyJson(base::Values& query, request::Request& r) {
  if (r.HTTPRequest.header.Get(kContentType).empty()) {
    r.HTTPRequest.header.Set(kContentType, std::string(kJsonContentType));
  }
  std::string content_type = Lower(r.HTTPRequest.header.Get(kContentType));
  // Leaves quietly when this is no JSON call; a content type that was empty has been given the
  // JSON default by then.
  if (content_type.find(kJsonMarker) == std::string::npos || Upper(r.HTTPRequest.method) == "GET") return;

  if (auto in = protocol::ShapeOf(r.Params)) {
    // Must run before EncodeParams, or the new token would be missing from the body.
    if (kit::Error err = FillClientToken(*in)) {
      r.Error = nubivoerr::New("SerializationError", "failed encoding JSON request", err);
      return;
    }
  }
  auto body = EncodeParams(r);
  if (!body) {
    r.Error = nubivoerr::New("SerializationError", "failed encoding JSON request", body.error());
    return;
  }
  // The parsed copy serves both the hook and the log. With exceptions off, bad text gives a
  // discarded value, tested next.
  nlohmann::json m = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded()) {
    r.Error = nubivoerr::New("SerializationError", "failed encoding JSON request",
                             kit::Error::New("the encoded input is not JSON"));
    return;
  }
  // Without a hook the encoder's text is sent untouched. With one, the edited map is written out
  // again with its keys sorted: {"b":1,"a":2} becomes {"a":2,"b":1}.
  if (r.Config.ExtraHttpJsonBody) {
    r.Config.ExtraHttpJsonBody(r.Context(), &m, RequestMetadataOf(r, &query));
    *body = EscapeHTML(m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  r.SetBufferBody(std::move(*body));
  r.HTTPRequest.url.raw_query = base::EncodeQuery(query);
  r.IsJsonBody = true;
  // Made from the map after the hook ran, so the log shows the hook's edits as well.
  auto input = nubivoutil::BodyToMap(nubivoutil::Json(m), Sensitives(r), StructuredLogOn(r));
  if (input) r.Input = std::move(*input);
  else r.Input.reset();
  r.Params.reset();
  r.HTTPRequest.header.Set("Accept", std::string(kJsonMarker));
}

}  // namespace nubivobody
