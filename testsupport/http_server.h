// A loopback HTTP stand-in for tests: a real server on 127.0.0.1 at a free
// port, serving from a task of its own.
//
//   testsupport::LoopbackServer srv;
//   srv.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("pong", "text/plain");
//   });
//   srv.Start();
//   client.Get(srv.BaseURL() + "/ping");
//
// Register handlers on server() before Start(). The destructor stops the
// server and waits for its task; handlers must not outlive what they
// capture, so declare the server after the state it uses. Handlers run on
// the server's threads; guard shared state.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace testsupport {

class LoopbackServer {
 public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  // Serves HTTPS with the PEM certificate and key of these files.
  LoopbackServer(const std::string& cert_path, const std::string& key_path)
      : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())), scheme_("https") {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 at a free port and serves until destruction; returns
  // once the server accepts connections. Fails the test when no port can
  // be bound.
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server), without a trailing
  // slash.
  std::string BaseURL() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  kit::Task serve_;
};

// A request as a RecordingServer saw it.
struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute URL via a proxy
  std::string path;
  std::multimap<std::string, std::string> params;  // decoded query
  httplib::Headers headers;
  std::string body;
};

// The answer a RecordingServer gives.
struct Answer {
  Answer(int status = 200, std::string body = {}, httplib::Headers headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  int status;
  std::string body;
  httplib::Headers headers;  // besides Content-Type
};

// A LoopbackServer that records every request and answers each with what
// the test chose (200 with an empty body until told otherwise). Serves from
// construction. One request per connection, so pooled client connections
// never hold the server's workers at stop.
class RecordingServer {
 public:
  RecordingServer();

  int port() const { return server_.port(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string BaseURL() const { return server_.BaseURL(); }

  // Every later request is answered by `fn` (called under the server's lock).
  void Respond(std::function<Answer(const SeenRequest&)> fn);
  void Respond(int status, std::string body);

  std::vector<SeenRequest> Seen() const;

 private:
  mutable std::mutex mu_;  // guards seen_ and answer_
  std::vector<SeenRequest> seen_;
  std::function<Answer(const SeenRequest&)> answer_;
  LoopbackServer server_;  // last: stops before the state its handler uses
};

// A TCP port on 127.0.0.1 that accepts connections and never answers: it
// takes every connection and holds it open, reading nothing, until it is
// destroyed. Stands in for a hung service.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string BaseURL() const { return "http://" + HostPort(); }

  // Waits until at least n connections were accepted in all.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout);
  // The connections accepted in all.
  int Accepted();
  // The accepted connections the client has not closed: its requests that
  // are still waiting for an answer.
  int Open();

 private:
  void Accept();

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe that ends the acceptor
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;  // guarded by mu_
  kit::Task acceptor_;
};

// Sets (or, with nullptr, unsets) an environment variable for the life of
// the object and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace testsupport
