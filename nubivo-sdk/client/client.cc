/*
 * Builds service clients and supplies their default retry policy and debug logging. New copies the
 * handler lists, picks a retryer, adds the log handlers the level asks for and then applies the
 * options; NewQueryClient resolves the configuration first and adds the query protocol's build,
 * sign and unmarshal steps afterwards. Requests made by NewRequest receive the client's
 * configuration, handlers and retryer. Logging takes one of two forms: text dumps of the HTTP
 * messages, or structured records whose values pass through LoggableValue and masking before they
 * reach the Logger.
 */
#include "nubivo-sdk/client/client.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "brisa/api.h"
#include "nubivo-sdk/corehandlers/corehandlers.h"
#include "nubivo-sdk/internal/sdkrand/sdkrand.h"
#include "nubivo-sdk/nubivo/logger.h"
#include "nubivo-sdk/nubivo/reader.h"
#include "nubivo-sdk/nubivoutil/values.h"
#include "nubivo-sdk/private/protocol/protocol.h"
#include "nubivo-sdk/query/query.h"
#include "nubivo-sdk/request/dump.h"
#include "nubivo-sdk/signer/nuvex/nuvex.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"

namespace client {
namespace {

using nubivoutil::Json;

constexpr int64_t Nanos(kit::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  // The demangler allocates its result with malloc, so it is released with free; on failure the
  // pointer is null, which free accepts.
  std::free(name);
  return out;
}

// The whole-second "Retry-After" of a 429 or 503 answer; none otherwise.
std::optional<kit::Duration> RetryAfterDelay(const request::Request& r) {
  if (!r.HTTPResponse) return std::nullopt;
  int status = r.HTTPResponse->status;
  if (status != 429 && status != 503) return std::nullopt;
  std::string v = r.HTTPResponse->header.Get("Retry-After");
  if (v.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole value must be a number: "120" gives two minutes, while "1.5", an HTTP date or a
  // negative count gives no delay.
  if (ec != std::errc() || end != v.data() + v.size() || secs < 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

// Words the configuration adds to the secret names every log mask hides.
std::vector<std::string> Sensitive(const nubivo::Config& cfg) {
  return cfg.LogSensitives.value_or(std::vector<std::string>{});
}

Json MaskJson(const Json& v, const std::vector<std::string>& sensitive) {
  // A missing result becomes JSON null, which LogStruct::String leaves out of the record.
  return nubivoutil::BodyToMap(v, sensitive, true).value_or(Json());
}

void LogText(const nubivo::Config& cfg, std::string text) {
  // Without a Logger the text is dropped.
  if (cfg.Logger) cfg.Logger->Log({std::move(text)});
}

std::string RequestDumpMessage(const request::Request& r, const std::string& body) {
  return fmt::format(
      "DEBUG: Request {}/{} Details:\n---[ REQUEST POST-SIGN ]-----------------------------\n{}\n"
      "-----------------------------------------------------",
      r.ClientInfo.ServiceName, r.Operation->Name, body);
}
std::string ResponseDumpMessage(const request::Request& r, const std::string& body) {
  return fmt::format(
      "DEBUG: Response {}/{} Details:\n---[ RESPONSE ]--------------------------------------\n{}\n"
      "-----------------------------------------------------",
      r.ClientInfo.ServiceName, r.Operation->Name, body);
}
std::string ResponseDumpErrorMessage(const request::Request& r, const std::string& text) {
  return fmt::format(
      "DEBUG ERROR: Response {}/{}:\n---[ RESPONSE DUMP ERROR ]-----------------------------\n{}\n"
      "-----------------------------------------------------",
      r.ClientInfo.ServiceName, r.Operation->Name, text);
}

std::string RequestDumpErrorMessage(const request::Request& r, const std::string& text) {
  return fmt::format(
      "DEBUG ERROR: Request {}/{}:\n---[ REQUEST DUMP ERROR ]-----------------------------\n{}\n"
      "------------------------------------------------------",
      r.ClientInfo.ServiceName, r.Operation->Name, text);
}

void LogRequest(request::Request& r) {
  bool with_body = nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithHTTPBody);
  // Asked before the dump, since dumping with the body reads from it.
  bool seekable = r.Body == nullptr || nubivo::IsReaderSeekable(r.Body.get());
  kit::Result<std::string> dump = request::DumpRequest(r.HTTPRequest, with_body, Sensitive(r.Config));
  if (!dump.ok()) {
    LogText(r.Config, RequestDumpErrorMessage(r, dump.error().Message()));
    // A failed dump is only logged; it does not set the request's Error.
    return;
  }
  if (with_body && !seekable) {
    // The source cannot replay: later attempts send the copy the dump read.
    r.SetReaderBody(r.HTTPRequest.body);
    if (r.Error) {
      LogText(r.Config, RequestDumpErrorMessage(r, r.Error.Message()));
      return;
    }
  }
  LogText(r.Config, RequestDumpMessage(r, *dump));
}

void LogResponse(request::Request& r) {
  if (!r.HTTPResponse) {
    LogText(r.Config, ResponseDumpErrorMessage(r, "request's HTTPResponse is nil"));
    return;
  }
  bool with_body = nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithHTTPBody);
  // Runs after the answer is decoded, so a failed decoding shows too.
  request::NamedHandler h{
      kLogResponseBodyHandler, [with_body](request::Request& req) {
        if (!req.HTTPResponse) return;
        std::vector<std::string> sensitive = Sensitive(req.Config);
        LogText(req.Config, ResponseDumpMessage(req, request::DumpResponse(*req.HTTPResponse, false, sensitive)));
        if (with_body) LogText(req.Config, request::MaskBody(req.HTTPResponse->body, sensitive));
      }};
  // This runs while the request is being sent, when the client's own unmarshal handlers are
  // already in the lists, so the dump lands behind them. Both lists get it, to cover successful
  // and failed answers alike.
  r.Handlers.Unmarshal.SetBackNamed(h);
  r.Handlers.UnmarshalError.SetBackNamed(h);
}

void LogStructLog(request::Request& r, const std::string& level, LogStruct s) {
  s.Level = level;
  std::vector<std::string> words = Sensitive(r.Config);
  if (r.IsJsonBody && s.OperationName.ends_with("Request")) s.Body = MaskJson(LoggableValue(r.Params), words);
  // Masking happens here, just before output, so LogInput and LogOutput can pass their values in
  // raw.
  s.Request = MaskJson(s.Request, words);
  s.Response = MaskJson(s.Response, words);
  if (r.Config.LogAccount) {
    std::optional<std::string> account = r.Config.LogAccount(r.Context());
    if (account) s.AccountId = *account;
  }
  LogText(r.Config, s.String());
}

std::optional<std::string> RecordLevel(const request::Request& r) {
  // Tested first, so a level that matches both settings is recorded as INFO.
  if (nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithInputAndOutput)) return "INFO";
  if (nubivo::Matches(r.Config.LogLevel, nubivo::kLogDebugWithOutput)) return "DEBUG";
  return std::nullopt;
}

void LogInput(request::Request& r) {
  std::optional<std::string> level = RecordLevel(r);
  if (!level) return;
  LogStruct s;
  s.OperationName = r.Operation->Name;
  s.Request = LoggableValue(r.Input);
  s.Type = "Request";
  LogStructLog(r, *level, std::move(s));
}

void LogOutput(request::Request& r) {
  std::optional<std::string> level = RecordLevel(r);
  if (!level) return;
  LogStruct s;
  s.OperationName = r.Operation->Name;
  s.Response = LoggableValue(r.Data);
  s.Type = "Response";
  LogStructLog(r, *level, std::move(s));
}

}  // namespace

// The wait doubles with each retry and has a random part, so that clients failing together do not
// return together. With a minimum of 100 ms and n = 2 it is 4 x (100 to 200) ms, that is 400 up to
// 800 ms. Throttled answers use their own pair of limits.
kit::Duration DefaultRetryer::RetryRules(request::Request& r) const {
  if (NumMaxRetries == 0) return {};
  bool throttled = r.IsErrorThrottle();
  int64_t extra = 0;
  if (throttled) {
    // The server's Retry-After is added on top of the computed wait, so the sum may exceed the
    // maximum.
    if (std::optional<kit::Duration> d = RetryAfterDelay(r)) extra = Nanos(*d);
  }
  // A zero delay in the settings means the default, not "retry at once".
  int64_t min = throttled ? Nanos(MinThrottleDelay == kit::Duration{} ? kDefaultMinThrottleDelay : MinThrottleDelay)
                          : Nanos(MinRetryDelay == kit::Duration{} ? kDefaultMinRetryDelay : MinRetryDelay);
  int64_t max = throttled ? Nanos(MaxThrottleDelay == kit::Duration{} ? kDefaultMaxThrottleDelay : MaxThrottleDelay)
                          : Nanos(MaxRetryDelay == kit::Duration{} ? kDefaultMaxRetryDelay : MaxRetryDelay);
  // Example for the bound below: 100 ms is 10^8 ns and takes 27 bits, so n may go up to 35; from
  // 36 on the shift is skipped and the capped wait is used.
  int n = r.RetryCount;
  // 2^n x 2 min must stay within 63 bits.
  if (min > 0 && n >= 0 && static_cast<int>(std::bit_width(static_cast<uint64_t>(min))) < 63 - n) {
    int64_t d = (int64_t{1} << n) * (min + sdkrand::LockedRand().Int63n(min));
    if (d <= max) return std::chrono::nanoseconds(extra + d);
  }
  // A wait beyond the maximum is not cut to it but drawn anew from its upper half, which keeps
  // late retries spread out: a maximum of 10 s gives 5 up to 10 s.
  return std::chrono::nanoseconds(extra + max / 2 + sdkrand::LockedRand().Int63n(max / 2));
}

bool DefaultRetryer::ShouldRetry(request::Request& r) const {
  if (NumMaxRetries == 0) return false;
  // An explicit decision on the request, either way, wins over the classification of its error.
  if (r.Retryable) return *r.Retryable;
  return r.IsErrorRetryable() || r.IsErrorThrottle();
}

std::string LogStruct::String() const {
  Json j = Json::object();
  j["Level"] = Level;
  j["OperationName"] = OperationName;
  // Null parts and an empty account are left out; Level, OperationName and Type are always
  // written.
  if (!Request.is_null()) j["Request"] = Request;
  if (!Body.is_null()) j["Body"] = Body;
  if (!Response.is_null()) j["Response"] = Response;
  j["Type"] = Type;
  if (!AccountId.empty()) j["AccountId"] = AccountId;
  return j.dump();
}

request::Request Client::NewRequest(std::shared_ptr<request::Operation> op, std::any params, std::any data) const {
  return request::New(Config, ClientInfo, Handlers, Retryer, std::move(op), std::move(params), std::move(data));
}

void Client::AddDebugHandlers() {
  // The structured records and the HTTP dumps exclude each other: a level that matches an input or
  // output setting returns before the dump handlers are added.
  if (!nubivo::AtLeast(Config.LogLevel, nubivo::kLogDebug)) return;
  if (nubivo::Matches(Config.LogLevel, nubivo::kLogDebugWithInputAndOutput) ||
      nubivo::Matches(Config.LogLevel, nubivo::kLogDebugWithOutput)) {
    Handlers.Send.PushFrontNamed({kLogInputHandler, LogInput});
    Handlers.Complete.PushBackNamed({kLogOutputHandler, LogOutput});
    return;
  }
  // At the front of Send the request is logged before the handlers present there run; the response
  // handler goes behind them because it needs their answer.
  Handlers.Send.PushFrontNamed({kLogRequestHandler, LogRequest});
  Handlers.Send.PushBackNamed({kLogResponseHandler, LogResponse});
}

Client New(nubivo::Config cfg, custom::ClientInfo info, const request::Handlers& handlers,
           const std::vector<Option>& options) {
  Client c;
  // Working on a copy keeps the handlers added to this client out of the caller's lists.
  c.Handlers = handlers.Copy();
  c.ClientInfo = std::move(info);
  c.Config = std::move(cfg);
  // The cast matches the exact stored type, so the setting must hold a
  // std::shared_ptr<request::Retryer>; a shared_ptr to a derived class does not match. A null
  // pointer falls back to the default as well.
  if (const auto* r = std::any_cast<std::shared_ptr<request::Retryer>>(&c.Config.Retryer); r != nullptr && *r) {
    c.Retryer = *r;
  } else {
    // An unset Retryer is the normal case and gets the default without a warning.
    if (c.Config.Retryer.has_value() && c.Config.Logger) {
      LogText(c.Config, fmt::format("WARNING: {} does not implement request.Retryer; using DefaultRetryer instead",
                                    TypeName(c.Config.Retryer.type())));
    }
    auto d = std::make_shared<DefaultRetryer>();
    int64_t max = c.Config.MaxRetries.value_or(nubivo::kUseServiceDefaultRetries);
    // Unset and the service-default marker both give 3 retries. An explicit 0 stays 0, which makes
    // ShouldRetry refuse every retry.
    d->NumMaxRetries = max == nubivo::kUseServiceDefaultRetries ? 3 : static_cast<int>(max);
    c.Retryer = std::move(d);
  }
  c.AddDebugHandlers();
  // Options run last and see the finished client. One that merely changes LogLevel comes too late
  // to alter which log handlers were installed.
  for (const Option& o : options) o(c);
  return c;
}

Client NewQueryClient(const ConfigProvider& provider, custom::ClientInfo info,
                      std::initializer_list<const nubivo::Config*> cfgs) {
  // The service name is read here, before info is completed with the resolved endpoint and signing
  // data and moved into the client.
  Config cc = provider.ClientConfig(info.ServiceName, cfgs);
  info.Endpoint = cc.Endpoint;
  info.SigningName = cc.SigningName;
  info.SigningRegion = cc.SigningRegion;
  Client c = New(cc.NubivoConfig ? *cc.NubivoConfig : nubivo::Config(), std::move(info), cc.Handlers);
  c.Handlers.Build.PushBackNamed(corehandlers::SDKVersionUserAgentHandler());
  // OSEnv is dereferenced without a test, so the provider has to supply it.
  c.Handlers.Build.PushBackNamed(corehandlers::AddHostExecEnvUserAgentHandler(*cc.OSEnv));
  c.Handlers.Sign.PushBackNamed(nuvex::SignRequestHandler());
  c.Handlers.Build.PushBackNamed(nubivoquery::BuildHandler());
  c.Handlers.Unmarshal.PushBackNamed(nubivoquery::UnmarshalHandler());
  c.Handlers.UnmarshalMeta.PushBackNamed(nubivoquery::UnmarshalMetaHandler());
  c.Handlers.UnmarshalError.PushBackNamed(nubivoquery::UnmarshalErrorHandler());
  return c;
}

namespace {

void MaskNamed(Json& v, const std::vector<std::string>& masked) {
  if (v.is_object()) {
    for (auto& [k, m] : v.items()) {
      // Names must match exactly, including case. A match hides its whole value, nested objects
      // too, while null stays null so that an unset field still reads as unset.
      if (std::find(masked.begin(), masked.end(), k) != masked.end() && !m.is_null()) {
        m = "****";
      } else {
        MaskNamed(m, masked);
      }
    }
  } else if (v.is_array()) {
    for (Json& m : v) MaskNamed(m, masked);
  }
}

}  // namespace

std::string ShapeString(const std::any& shape, const std::vector<std::string>& masked) {
  // LoggableValue returns a value of its own, so masking does not touch the caller's shape.
  Json j = LoggableValue(shape);
  MaskNamed(j, masked);
  return nubivoutil::Prettify(j);
}

// Tries the known kinds in turn and returns the first that fits; an empty value becomes null. What
// cannot be shown gives a text in angle brackets, so that logging does not fail the call.
nubivoutil::Json LoggableValue(const std::any& v) {
  if (!v.has_value()) return Json();
  if (const auto* j = std::any_cast<Json>(&v)) return *j;
  if (const Json* m = protocol::GenericMapOf(v)) return *m;
  if (std::optional<protocol::Shape> s = protocol::ShapeOf(v)) {
    kit::Result<std::string> text = brisa::CompatConfig.MarshalAny(brisa::rt::AnyValue{s->Type, s->Addr});
    // An encoding error takes the place of the value in the log.
    if (!text.ok()) return Json(fmt::format("<{}>", text.error().Message()));
    return Json::parse(*text, nullptr, false);
  }
  // Goes through text to turn the library's default JSON type into the one used here.
  if (const auto* j = std::any_cast<nlohmann::json>(&v)) return Json::parse(j->dump());
  if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&v)) return Json(*m);
  if (const auto* s = std::any_cast<std::string>(&v)) return Json(*s);
  // For an unknown type only its name is logged, not its contents.
  return Json(fmt::format("<{}>", TypeName(v.type())));
}

}  // namespace client
