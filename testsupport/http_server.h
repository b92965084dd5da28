// A loopback HTTP stand-in for tests: a real server on 127.0.0.1 at a free
// port, serving on a thread of its own.
//
//   testsupport::LoopbackServer srv;
//   srv.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("pong", "text/plain");
//   });
//   srv.Start();
//   client.Get(srv.BaseURL() + "/ping");
//
// Register handlers on server() before Start(). The destructor stops the
// server and waits for its thread; handlers must not outlive what they
// capture, so declare the server after the state it uses. Handlers run on
// the server's threads; guard shared state.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testsupport {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  httplib::Server& server() { return server_; }

  // Binds 127.0.0.1 at a free port and serves until destruction; returns
  // once the server accepts connections. Fails the test when no port can
  // be bound.
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseURL() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
