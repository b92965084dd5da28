// A loopback stand-in of the log service, shared by every test that talks
// to it (request core, rules, heartbeat, output, end-to-end runs) and by the
// `quill_standin` program.
//
// It serves the service's HTTP API on 127.0.0.1 and checks what the agent
// sends the way the service does:
//   - signed requests: the "Authorization" header is recomputed with the
//     platform signer from the key table (AddKey) over method, path, query,
//     the signed headers and the body; an unknown key answers 403
//     "InvalidAccessKeyId", a wrong signature 403 "SignatureDoesNotMatch";
//   - anonymous requests carry "x-quill-anonymous-identity" instead; any
//     identity is accepted unless AllowAnonymous named some;
//   - a request with a body carries "Content-MD5", the MD5 of the body as
//     32 upper-case hexadecimal digits; a missing or different one answers
//     400 "InvalidContentMD5";
//   - put_logs bodies ("POST /put_logs?topic_id=...") are decompressed as
//     "x-quill-compresstype" says ("lz4": one LZ4 block of
//     "x-quill-bodyrawsize" bytes; "none": the encoding itself) and decoded
//     into a proto::LogGroupList; a body that does not decode answers 400
//     "PostBodyInvalid".
// Every request is recorded (Requests), every accepted put_logs list too
// (PutLogs). Answers of "/GetTesseraConfig", "/TesseraHeartbeat" and
// "/Health" are set with SetAnswer; other paths answer 404 "NotFound".
// Failures are scripted per path with Script: each request to that path
// takes the next scripted answer (after the checks above passed) until the
// script is used up.
//
// Error answers carry the service's error record
//   {"httpCode":403,"errorCode":"...","errorMessage":"...","requestID":"..."}
// and the header "x-quill-requestid".
//
//   standin::LogService svc;            // serves at once on a free port
//   svc.AddKey("ak", "sk");
//   svc.Script("/put_logs", {{.status = 429, .error_code = "ExceedQuota"}});
//   ... send to svc.BaseURL() ...
//   ASSERT_TRUE(svc.WaitForPutLogs(3, std::chrono::seconds(10)));
//   svc.PutLogs()[2].list.LogGroups...
//
// Thread safety: every method is safe from any thread; handlers run on the
// server's threads. The destructor stops the server and waits for its
// threads; connections kept alive by a client are closed by the server
// after `keep_alive_timeout` idle.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/log.h"
#include "kit/tasks.h"

namespace standin {

// How a request was authenticated.
enum class Auth {
  kNone,       // neither signed nor anonymous
  kSigned,     // a valid signature
  kAnonymous,  // "x-quill-anonymous-identity"
  kRejected,   // a signature or identity the stand-in refused
};

// A request as it arrived, with the stand-in's verdict.
struct Arrival {
  std::string method;
  std::string path;
  std::string target;                              // path and query as sent
  std::multimap<std::string, std::string> params;  // decoded query
  httplib::Headers headers;                        // names as sent; look up case-insensitively
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  Auth auth = Auth::kNone;
  std::string access_key_id;       // signed requests
  std::string service;             // from the signature's scope
  std::string region;              // from the signature's scope
  std::string anonymous_identity;  // anonymous requests
  int status = 0;                  // the status answered
  std::string error_code;          // the error code answered, "" on success

  // The first value of a header, "" when absent (name in any case).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One accepted put_logs request, decoded.
struct PutLogsArrival {
  std::string topic_id;
  std::string compress_type;
  int64_t raw_size = 0;
  proto::LogGroupList list;
  Arrival request;
};

// One scripted answer. With `body` set it is sent as it is (for answers
// that are not the service's error record); otherwise the error record is
// built from status, code and message.
struct Scripted {
  int status = 500;
  std::string error_code;
  std::string error_message;
  std::optional<std::string> body;
  bool request_id_header = true;  // send "x-quill-requestid"
};

struct Options {
  // 0: a free port chosen by the system.
  int port = 0;
  // Server threads; each serves one connection at a time.
  int threads = 16;
  std::chrono::seconds keep_alive_timeout{1};
  // Keep each request's body in its Arrival and each put_logs request's
  // decoded list in its PutLogsArrival (benchmarks turn it off; the
  // put_logs hook still receives the list).
  bool keep_bodies = true;
};

class LogService {
 public:
  // Binds 127.0.0.1 and serves until destruction. Check ok() when a port
  // was asked for: binding may fail.
  explicit LogService(Options options = {});
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // Key table of signed requests.
  void AddKey(const std::string& access_key_id, const std::string& secret_access_key);
  // Restricts anonymous requests to the named identities (by default any
  // non-empty identity passes).
  void AllowAnonymous(const std::string& identity);

  // The 200 answer body of a path ("/GetTesseraConfig", "/TesseraHeartbeat",
  // "/Health", ...). "/Health" answers {"Status":"OK"} and the other two
  // "{}" until set.
  void SetAnswer(const std::string& path, std::string body);
  // Appends scripted answers for a path ("" = any path); each request takes
  // the next one of its own path first, then of "".
  void Script(const std::string& path, std::vector<Scripted> answers);
  // Drops the scripted answers not yet used (an outage ends).
  void EndScript();
  // Scripted answers not yet used, over all paths.
  size_t ScriptLeft() const;

  std::vector<Arrival> Requests() const;
  std::vector<Arrival> Requests(const std::string& path) const;
  std::vector<PutLogsArrival> PutLogs() const;
  // Distinct client connections (remote ports) seen so far.
  size_t Connections() const;
  void Clear();

  // Called (on a server thread, outside the stand-in's lock) with every
  // accepted put_logs list; set it before requests arrive.
  void OnPutLogs(std::function<void(const PutLogsArrival&)> fn);

  // The next n requests are held (not answered) until all n have arrived,
  // or `max_wait` passed, so that a client must open n connections at once.
  void HoldAnswers(size_t n, std::chrono::milliseconds max_wait);

  // Waits until at least n put_logs lists were accepted; false at the
  // deadline.
  bool WaitForPutLogs(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least n requests arrived (any path, any verdict).
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // The same for the requests of one path.
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at most n scripted answers are left unused.
  bool WaitForScriptLeft(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The error code of a failed check, with its status; nullopt when the
  // request passes.
  std::optional<Scripted> Check(const httplib::Request& req, Arrival& a);
  std::optional<Scripted> DecodePutLogs(const Arrival& a, PutLogsArrival& out);
  std::string NextRequestID();
  size_t ScriptLeftLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> keys_;
  std::set<std::string> anonymous_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::deque<Scripted>> script_;
  std::vector<Arrival> requests_;
  std::vector<PutLogsArrival> put_logs_;
  std::set<int> remote_ports_;
  uint64_t next_id_ = 0;
  const bool keep_bodies_;
  std::function<void(const PutLogsArrival&)> on_put_logs_;
  size_t hold_target_ = 0;   // requests to hold together; 0: none
  size_t hold_arrived_ = 0;  // requests held so far
  std::chrono::milliseconds hold_max_wait_{0};

  httplib::Server server_;
  int port_ = 0;
  kit::Task task_;
};

// "{"httpCode":...,"errorCode":...,"errorMessage":...,"requestID":...}".
std::string ErrorBody(int status, const std::string& code, const std::string& message, const std::string& request_id);

// MD5 of the bytes as 32 upper-case hexadecimal digits.
std::string UpperHexMd5(std::string_view data);

}  // namespace standin
