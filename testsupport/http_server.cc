/*
 * Runs loopback endpoints for tests on background tasks, and swaps environment variables for the
 * life of a scope. The recording server puts catch-all routes on a LoopbackServer: each handled
 * request is copied into a list and answered by the current callback, both under one mutex shared
 * with the test's thread. The silent listener instead parks accepted sockets in a list until a
 * byte on a pipe ends its loop. Both bind port 0 or its equivalent, so the port is known only
 * after setup.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace testsupport {

LoopbackServer::~LoopbackServer() {
  // The task is empty if Start was not called or its port assertion returned early; then there is
  // no loop to stop.
  if (!serve_) return;
  server_->stop();
  serve_.Join();
}

void LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "no free port on 127.0.0.1";
  serve_ = kit::Go("test/loopback-server", [this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs; wait for that state so
  // that the destructor cannot miss it.
  while (!server_->is_running()) std::this_thread::yield();
}

std::string LoopbackServer::BaseURL() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

RecordingServer::RecordingServer() {
  // Route handlers (not the pre-routing hook) so that the request body has
  // been read when the request is recorded.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      // The lock spans the callback because seen_.back() is a reference that another request's
      // push_back could invalidate. The callback must therefore not call Seen() or Respond(),
      // which take the same mutex.
      std::lock_guard<std::mutex> l(mu_);
      SeenRequest s{req.method, req.target, req.path, {}, req.headers, req.body};
      // Repeated keys survive: "?a=1&a=2" yields two entries for "a".
      for (const auto& [k, v] : req.params) s.params.emplace(k, v);
      seen_.push_back(std::move(s));
      a = answer_ ? answer_(seen_.back()) : Answer{};
    }
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    res.set_content(a.body, "application/json");
  };
  auto& srv = server_.server();
  srv.Get(".*", handle);
  srv.Post(".*", handle);
  srv.Put(".*", handle);
  srv.Patch(".*", handle);
  srv.Delete(".*", handle);
  srv.Options(".*", handle);
  server_.server().set_keep_alive_max_count(1);
  server_.Start();
}

void RecordingServer::Respond(std::function<Answer(const SeenRequest&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(fn);
}

void RecordingServer::Respond(int status, std::string body) {
  Respond([status, body = std::move(body)](const SeenRequest&) { return Answer{status, body}; });
}

std::vector<SeenRequest> RecordingServer::Seen() const {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The value is copied because setenv may invalidate getenv's pointer; had_ tells an empty old
  // value from an unset one.
  if (const char* old = std::getenv(name)) {
    old_ = old;
    had_ = true;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Any early return leaves port_ at 0 and no acceptor; the destructor closes whatever was opened.
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = kit::Go("test/silent-listener", [this] { Accept(); });
}

void SilentListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutdown wins over connections still queued.
    if (fds[1].revents != 0) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      held_.push_back(c);
    }
    cv_.notify_all();
  }
}

bool SilentListener::WaitForConnections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return static_cast<int>(held_.size()) >= n; });
}

int SilentListener::Accepted() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(held_.size());
}

int SilentListener::Open() {
  std::lock_guard<std::mutex> l(mu_);
  int open = 0;
  for (int c : held_) {
    // Only the peer's hang-up is polled for, so unread request bytes don't count as an event. With
    // three held and one closed by its client, the result is 2.
    pollfd p{c, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 0) ++open;
  }
  return open;
}

SilentListener::~SilentListener() {
  if (wake_[1] >= 0) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
  }
  // Joining first means the acceptor can no longer touch held_ or poll the descriptors closed
  // below, so no lock is needed.
  if (acceptor_) acceptor_.Join();
  for (int c : held_) close(c);
  for (int f : {fd_, wake_[0], wake_[1]}) {
    if (f >= 0) close(f);
  }
}

}  // namespace testsupport
