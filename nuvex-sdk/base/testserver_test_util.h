// A loopback HTTP stand-in for the SDK tests: records every request and
// answers with a status and body chosen by the test. Kept in this one file
// so that the tests can move to the project's shared stand-in in one place.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sdktest {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute URL via a proxy
  std::string path;
  std::multimap<std::string, std::string> params;  // decoded query
  httplib::Headers headers;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard<std::mutex> l(mu_);
        SeenRequest s{req.method, req.target, req.path, {}, req.headers, req.body};
        for (const auto& [k, v] : req.params) s.params.emplace(k, v);
        seen_.push_back(std::move(s));
        a = answer_ ? answer_(seen_.back()) : Answer{};
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    // One request per connection: pooled client connections must not keep
    // the server's workers alive at stop.
    server_.set_keep_alive_max_count(1);
    // The socket listens once bound; requests wait in its backlog until the
    // accept loop runs, so no start-up wait is needed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // stop() is lost on a server whose accept loop has not begun yet: wait
    // for the loop's running state first.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every later request is answered by `fn` (called under the server's lock).
  void Respond(std::function<Answer(const SeenRequest&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(fn);
  }
  void Respond(int status, std::string body) {
    Respond([status, body](const SeenRequest&) { return Answer{status, body}; });
  }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::function<Answer(const SeenRequest&)> answer_;
};

// Sets an environment variable for the life of the object and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace sdktest
