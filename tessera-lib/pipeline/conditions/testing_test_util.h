// Records for tests and benchmarks of conditions and processors.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/message/event.h"
#include "common/message/pb_log_wrapper.h"

namespace conditions::testing {

using Record = std::vector<std::pair<std::string, std::string>>;

// An event whose record holds the contents `kv`, in order.
inline message::Event MakeEvent(const Record& kv) {
  auto log = std::make_shared<proto::Log>();
  for (const auto& [k, v] : kv) log->Contents.push_back({k, v});
  message::Event e;
  e.PbLogWrapper = message::PbLogWrapper::New(log);
  return e;
}

// The contents of an event's record.
inline Record Contents(const message::Event& e) {
  Record out;
  for (const auto& c : e.PbLogWrapper->PbLog()->Contents) out.emplace_back(c.Key, c.Value);
  return out;
}

}  // namespace conditions::testing
