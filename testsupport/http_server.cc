#include "testsupport/http_server.h"

#include <gtest/gtest.h>

namespace testsupport {

LoopbackServer::~LoopbackServer() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

void LoopbackServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "no free port on 127.0.0.1";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the accept loop runs; wait for that state so
  // that the destructor cannot miss it.
  while (!server_.is_running()) std::this_thread::yield();
}

std::string LoopbackServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
