// One line as a reader of the log input delivers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/proto/log.h"

namespace message {

struct Log {
  // When the line was read.
  std::chrono::system_clock::time_point Time;
  // The line's bytes, owned, or lent by the line reader's read buffer
  // (reader::LogLine::LendLines; Content is empty then).
  std::string Content;
  proto::LentText Lent{};
  // Bytes of the file the line consumed; the read position advances by it.
  int64_t Bytes = 0;
  // The container stream the line came from; empty for plain files.
  std::string Stream;
  // Passed on by the log input as the reader chain set it.
  bool WaitNext = false;
  // The line advances the read position but yields no record.
  bool IsDrop = false;

  // The line's bytes, lent or owned.
  std::string_view Text() const { return Lent ? Lent.view() : std::string_view(Content); }
};

}  // namespace message
