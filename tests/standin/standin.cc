#include "tests/standin/standin.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/sign.h"

namespace standin {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "20240102T030405Z" -> the time it names.
std::optional<kit::WallTime> ParseXDate(const std::string& s) {
  std::tm tm{};
  // The final Z has to be checked here: sscanf counts conversions only and would return 6 without
  // it.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  if (std::sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 20240102 becomes tm_year 124 and tm_mon 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The parts of "HMAC-SHA256 Credential=<ak>/<date>/<region>/<service>/request,
// SignedHeaders=<a;b>, Signature=<hex>".
struct Authorization {
  std::string access_key_id, date, region, service, signed_headers, signature;
};

// The fields may come in any order, and a repeated one keeps its last value. A missing Credential
// fails the scope check below, while a missing SignedHeaders or Signature comes back empty and is
// left to the comparison in Check.
std::optional<Authorization> ParseAuthorization(const std::string& text) {
  const std::string prefix = std::string(base::kSignAlgorithm) + " ";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::string_view rest = std::string_view(text).substr(prefix.size());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // Only the first '=' separates name and value, so a value may itself contain '='.
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    fields[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  Authorization a;
  std::vector<std::string> scope;
  std::string_view cred = fields["Credential"];
  // Splits at every slash and keeps empty parts: "ak/20240102/r/s/request" gives five parts,
  // "ak//r/s/request" also five with an empty date, and an empty credential gives one empty part.
  for (size_t start = 0;;) {
    size_t slash = cred.find('/', start);
    scope.emplace_back(cred.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (scope.size() != 5 || scope[4] != "request") return std::nullopt;
  a.access_key_id = scope[0];
  a.date = scope[1];
  a.region = scope[2];
  a.service = scope[3];
  a.signed_headers = fields["SignedHeaders"];
  a.signature = fields["Signature"];
  return a;
}

// Without a body of its own the answer is sent as the JSON of ErrorBody, with the request id
// header set.
Scripted Fail(int status, std::string code, std::string message) {
  return Scripted{status, std::move(code), std::move(message), std::nullopt, true};
}

}  // namespace

// An absent header and an empty one both give an empty string; HasHeader tells them apart.
std::string Arrival::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Arrival::HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }

// ordered_json keeps the keys in the order they are set here; the plain json type would sort them.
std::string ErrorBody(int status, const std::string& code, const std::string& message, const std::string& request_id) {
  nlohmann::ordered_json j;
  j["httpCode"] = status;
  j["errorCode"] = code;
  j["errorMessage"] = message;
  j["requestID"] = request_id;
  return j.dump();
}

// Gives 32 digits for the 16 digest bytes. The width of two keeps leading zeros: byte 0x0A is
// written "0A", not "A".
std::string UpperHexMd5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02X}", md[i]);
  return out;
}

// Routes and limits are set before the listening thread starts. If binding fails, port_ is not
// positive and no thread is started.
LogService::LogService(Options options) : keep_bodies_(options.keep_bodies) {
  answers_["/Health"] = R"({"Status":"OK"})";
  answers_["/GetTesseraConfig"] = "{}";
  answers_["/TesseraHeartbeat"] = "{}";
  // One handler serves all paths, so calls to unknown ones are checked and recorded too before
  // they get their 404.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_.Get(".*", handle);
  server_.Post(".*", handle);
  server_.Put(".*", handle);
  server_.Delete(".*", handle);
  const int threads = std::max(1, options.threads);
  // The server owns and deletes the pool. A held request keeps its worker thread, so
  // HoldAnswers(n) can gather n requests only with at least n threads.
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // High enough that connections are not closed for their number of requests, which would show up
  // as extra ports in Connections.
  server_.set_keep_alive_max_count(1000000);
  server_.set_keep_alive_timeout(options.keep_alive_timeout.count());
  // 256 shifted by 20 bits is 268,435,456 bytes, or 256 MiB.
  server_.set_payload_max_length(256u << 20);
  // Answers go out at once: an error record written after its headers
  // would otherwise wait for the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  if (options.port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (port_ <= 0) return;
  task_ = kit::Go("quill_standin", [this] { server_.listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (!server_.is_running()) std::this_thread::yield();
}

// No task means that binding failed and there is nothing to stop. Otherwise the thread has to be
// joined before the members go away, since the handlers use them.
LogService::~LogService() {
  if (!task_) return;
  server_.stop();
  task_.Join();
}

std::string LogService::BaseURL() const { return "http://" + HostPort(); }
std::string LogService::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// Adding a known id again replaces its secret.
void LogService::AddKey(const std::string& access_key_id, const std::string& secret_access_key) {
  std::lock_guard<std::mutex> l(mu_);
  keys_[access_key_id] = secret_access_key;
}

// While the set is empty, Check accepts any non-empty identity; the first one added here shuts out
// all others.
void LogService::AllowAnonymous(const std::string& identity) {
  std::lock_guard<std::mutex> l(mu_);
  anonymous_.insert(identity);
}

// The body is sent with status 200, once the checks have passed and no scripted answer is due.
void LogService::SetAnswer(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[path] = std::move(body);
}

// Appends to what is still queued for the path. Answers under the empty path serve any path whose
// own queue is empty.
void LogService::Script(const std::string& path, std::vector<Scripted> answers) {
  std::lock_guard<std::mutex> l(mu_);
  auto& q = script_[path];
  for (auto& a : answers) q.push_back(std::move(a));
}

// Wakes WaitForScriptLeft, whose count has just dropped to 0.
void LogService::EndScript() {
  std::lock_guard<std::mutex> l(mu_);
  script_.clear();
  cv_.notify_all();
}

size_t LogService::ScriptLeft() const {
  std::lock_guard<std::mutex> l(mu_);
  return ScriptLeftLocked();
}

// The caller holds mu_. The wait predicate needs this form because mu_ is not recursive and
// ScriptLeft would lock it again.
size_t LogService::ScriptLeftLocked() const {
  size_t n = 0;
  for (const auto& [path, q] : script_) n += q.size();
  return n;
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Arrival> LogService::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<Arrival> LogService::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Arrival> out;
  for (const auto& a : requests_) {
    if (a.path == path) out.push_back(a);
  }
  return out;
}

std::vector<PutLogsArrival> LogService::PutLogs() const {
  std::lock_guard<std::mutex> l(mu_);
  return put_logs_;
}

size_t LogService::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return remote_ports_.size();
}

// Forgets what was recorded, so later waits count from zero. Keys, answers, scripts and the hold
// stay as they are.
void LogService::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
  put_logs_.clear();
  remote_ports_.clear();
}

// Restarts the count of held requests; n = 0 turns holding off.
void LogService::HoldAnswers(size_t n, std::chrono::milliseconds max_wait) {
  std::lock_guard<std::mutex> l(mu_);
  hold_target_ = n;
  hold_arrived_ = 0;
  hold_max_wait_ = max_wait;
}

// Handle calls a copy of the hook without mu_, so the hook may call back into this object. Server
// threads can run it at the same time, so it has to guard its own data.
void LogService::OnPutLogs(std::function<void(const PutLogsArrival&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_put_logs_ = std::move(fn);
}

// Counts all bodies accepted since the start or the last Clear, so it returns true at once if n
// are already there. Waiters are notified before the hook runs, so a true result does not mean
// that the hook has finished.
bool LogService::WaitForPutLogs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return put_logs_.size() >= n; });
}

bool LogService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

bool LogService::WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Arrival& a) { return a.path == path; })) >= n;
  });
}

bool LogService::WaitForScriptLeft(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return ScriptLeftLocked() <= n; });
}

// The caller holds mu_, which guards the counter. A counter of 42 gives "standin-000042".
std::string LogService::NextRequestID() { return fmt::format("standin-{:06d}", ++next_id_); }

// Returns nullopt when the request passes, else the failure to answer with, and notes in `a` what
// it learned about the caller. Call it without mu_, which it locks itself for the key and identity
// lookups.
std::optional<Scripted> LogService::Check(const httplib::Request& req, Arrival& a) {
  // Body digest.
  std::string md5 = a.Header("Content-MD5");
  // A non-empty body must carry the digest, and an empty one is checked only if the header was
  // sent. The comparison is case-sensitive, so lower-case hex is refused.
  if (!a.body.empty() || a.HasHeader("Content-MD5")) {
    if (md5.empty()) return Fail(400, "InvalidContentMD5", "Content-MD5 is missing");
    if (md5 != UpperHexMd5(a.body)) return Fail(400, "InvalidContentMD5", "Content-MD5 does not match the body");
  }

  std::string authorization = a.Header("Authorization");
  if (authorization.empty()) {
    a.anonymous_identity = a.Header("x-quill-anonymous-identity");
    if (a.anonymous_identity.empty()) {
      a.auth = Auth::kRejected;
      return Fail(401, "Unauthorized", "the request is neither signed nor anonymous");
    }
    std::lock_guard<std::mutex> l(mu_);
    if (!anonymous_.empty() && !anonymous_.contains(a.anonymous_identity)) {
      a.auth = Auth::kRejected;
      return Fail(403, "InvalidAnonymousIdentity", "unknown anonymous identity");
    }
    a.auth = Auth::kAnonymous;
    return std::nullopt;
  }

  // Set in advance so that every early return below leaves the request marked as rejected; only a
  // matching signature changes it.
  a.auth = Auth::kRejected;
  auto parsed = ParseAuthorization(authorization);
  if (!parsed) return Fail(403, "InvalidAuthorization", "malformed Authorization header");
  a.access_key_id = parsed->access_key_id;
  a.service = parsed->service;
  a.region = parsed->region;
  std::string secret;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = keys_.find(parsed->access_key_id);
    if (it == keys_.end()) return Fail(403, "InvalidAccessKeyId", "unknown access key id");
    // Copied so that the signature is computed without holding the lock.
    secret = it->second;
  }
  auto date = ParseXDate(a.Header("X-Date"));
  if (!date) return Fail(403, "InvalidAuthorization", "missing or malformed X-Date");

  // Recompute over the headers the client says it signed.
  base::SignRequest sr;
  sr.Body = a.body;
  sr.Method = a.method;
  sr.Date = *date;
  sr.Path = req.path;
  // The query is taken from the target as it was sent, not from the parameters the server has
  // already decoded.
  size_t q = a.target.find('?');
  sr.QueryList =
      base::ParseQuery(q == std::string::npos ? std::string_view() : std::string_view(a.target).substr(q + 1));
  sr.Host = a.Header("Host");
  // Setting start to size + 1 after the last name ends the loop: "a;b" runs with start 0 and 2,
  // then stops at 4. An empty list makes one pass with an empty name, which is skipped.
  for (size_t start = 0; start <= parsed->signed_headers.size();) {
    size_t semi = parsed->signed_headers.find(';', start);
    std::string name = parsed->signed_headers.substr(start, semi == std::string::npos ? semi : semi - start);
    start = semi == std::string::npos ? parsed->signed_headers.size() + 1 : semi + 1;
    // The host enters the signature through sr.Host above.
    if (name.empty() || name == "host") continue;
    // The HTTP server drops headers with an empty value, so a signed header
    // that did not arrive is taken as sent empty.
    sr.Headers.Set(name, a.Header(name));
  }
  sr.AccessKeyID = parsed->access_key_id;
  sr.SecretAccessKey = secret;
  sr.Service = parsed->service;
  sr.Region = parsed->region;
  sr.SessionToken = a.Header("X-Security-Token");
  base::SignResult want = base::GetSignRequest(sr);
  // Compares the whole header text, so the scope, the list of signed headers and the spacing must
  // match as well as the signature.
  if (want.Authorization != authorization) {
    return Fail(403, "SignatureDoesNotMatch", "the request signature does not match");
  }
  a.auth = Auth::kSigned;
  return std::nullopt;
}

// The first failed check decides the answer. `out` may then be partly filled, and Handle uses it
// only on success.
std::optional<Scripted> LogService::DecodePutLogs(const Arrival& a, PutLogsArrival& out) {
  auto topic = a.params.find("topic_id");
  if (topic == a.params.end() || topic->second.empty()) {
    return Fail(400, "InvalidParameter", "topic_id is missing");
  }
  out.topic_id = topic->second;
  out.compress_type = a.Header("x-quill-compresstype");
  std::string raw = a.Header("x-quill-bodyrawsize");
  char* end = nullptr;
  // A missing header becomes -1 and is refused with the negative numbers. For "12x" parsing stops
  // at the x, so *end is not the terminator and the value is refused too.
  long long n = raw.empty() ? -1 : std::strtoll(raw.c_str(), &end, 10);
  if (n < 0 || (end != nullptr && *end != '\0')) {
    return Fail(400, "InvalidParameter", "x-quill-bodyrawsize is missing or not a number");
  }
  out.raw_size = n;
  std::string encoded;
  std::string type = Lower(out.compress_type);
  if (type == "lz4") {
    encoded.resize(static_cast<size_t>(n));
    // Returns the number of bytes written, or a negative value for malformed input or output
    // beyond n, so a body that unpacks to fewer bytes is refused as well.
    int got = LZ4_decompress_safe(a.body.data(), encoded.data(), static_cast<int>(a.body.size()), static_cast<int>(n));
    if (got != n) return Fail(400, "PostBodyInvalid", "the body is not an LZ4 block of x-quill-bodyrawsize bytes");
  } else if (type.empty() || type == "none") {
    if (static_cast<long long>(a.body.size()) != n) {
      return Fail(400, "PostBodyInvalid", "the body length differs from x-quill-bodyrawsize");
    }
    encoded = a.body;
  } else {
    return Fail(400, "InvalidCompressType", "unknown x-quill-compresstype: " + out.compress_type);
  }
  if (kit::Error err = out.list.Unmarshal(std::string_view(encoded))) {
    return Fail(400, "PostBodyInvalid", "the body is not a log group list: " + err.Message());
  }
  return std::nullopt;
}

void LogService::Handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::unique_lock<std::mutex> l(mu_);
    // With a target of 3, the first two requests wait and the third releases them and goes on; a
    // fourth is not held, as 3 < 3 is false. A held request is not yet recorded, and after
    // hold_max_wait_ it goes on even if the others never came.
    if (hold_target_ > 0 && hold_arrived_ < hold_target_) {
      const size_t target = hold_target_;
      ++hold_arrived_;
      cv_.notify_all();
      cv_.wait_for(l, hold_max_wait_, [&] { return hold_arrived_ >= target || hold_target_ != target; });
    }
  }
  Arrival a;
  a.method = req.method;
  a.path = req.path;
  a.target = req.target;
  for (const auto& [k, v] : req.params) a.params.emplace(k, v);
  a.headers = req.headers;
  a.body = req.body;
  a.remote_addr = req.remote_addr;
  a.remote_port = req.remote_port;

  // Checking and decoding run outside the lock, so large bodies on several connections do not wait
  // for each other.
  std::optional<Scripted> answer = Check(req, a);
  PutLogsArrival put;
  bool is_put = !answer && a.path == "/put_logs" && a.method == "POST";
  if (is_put) answer = DecodePutLogs(a, put);

  std::string body;
  std::string request_id;
  std::function<void(const PutLogsArrival&)> notify;
  std::optional<PutLogsArrival> accepted;
  {
    std::lock_guard<std::mutex> l(mu_);
    request_id = NextRequestID();
    // A request that failed the checks takes nothing from the script, so the scripted answers are
    // kept for valid ones.
    if (!answer) {
      // The path's own queue comes first, then the one under the empty path.
      for (const std::string& key : {a.path, std::string()}) {
        auto it = script_.find(key);
        if (it != script_.end() && !it->second.empty()) {
          answer = std::move(it->second.front());
          it->second.pop_front();
          break;
        }
      }
    }
    // An accepted put_logs needs no fixed answer: it gets status 200 with an empty body.
    if (!answer && !is_put) {
      auto it = answers_.find(a.path);
      if (it == answers_.end()) {
        answer = Fail(404, "NotFound", "no such API: " + a.path);
      } else {
        body = it->second;
      }
    }
    // Only now, since the digest, the signature and the decoding all needed the body.
    if (!keep_bodies_) a.body.clear();
    a.status = answer ? answer->status : 200;
    a.error_code = answer ? answer->error_code : std::string();
    remote_ports_.insert(a.remote_port);
    if (!answer && is_put) {
      // Copied after status and error code are set, and before `a` is moved into requests_ below.
      put.request = a;
      if (keep_bodies_) {
        put_logs_.push_back(put);
      } else {
        // Without bodies the decoded records are not kept either: they go
        // to the hook and are freed with its copy, so a long run does not
        // hold every record it received.
        PutLogsArrival kept;
        kept.topic_id = put.topic_id;
        kept.compress_type = put.compress_type;
        kept.raw_size = put.raw_size;
        kept.request = put.request;
        put_logs_.push_back(std::move(kept));
      }
      if (on_put_logs_) {
        notify = on_put_logs_;
        // Moved last, as the entry for put_logs_ was made from it above.
        accepted = std::move(put);
      }
    }
    requests_.push_back(std::move(a));
  }
  cv_.notify_all();
  // Runs before the answer is sent, so by the time the client sees success the hook has handled
  // the records. A slow hook delays the answer.
  if (notify) notify(*accepted);

  if (answer) {
    res.status = answer->status;
    if (answer->request_id_header) res.set_header("x-quill-requestid", request_id);
    // A scripted body is sent as it stands and labelled as HTML, like an error page from something
    // other than the service; without one the JSON error carries the same request id as the
    // header.
    std::string out =
        answer->body ? *answer->body : ErrorBody(answer->status, answer->error_code, answer->error_message, request_id);
    res.set_content(out, answer->body ? "text/html" : "application/json");
    return;
  }
  res.status = 200;
  res.set_header("x-quill-requestid", request_id);
  res.set_content(body, "application/json");
}

}  // namespace standin
