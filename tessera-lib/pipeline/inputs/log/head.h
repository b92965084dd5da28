// Reading and checksumming the head of a file: how the log input tells a
// known file from a new one that took over its identity or its name.
//
// A Head owns one buffer of `check_sum_bytes` bytes, reused for every read
// (no allocation per file); a request for more bytes than that (a state
// written while the setting was larger) grows it once. A Head is used by one
// task at a time: the log input uses its Head only under its harvester lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/osenv/env.h"
#include "common/file/file.h"
#include "kit/result.h"

namespace loginput {

// The bytes covered and their checksum text (see Generate).
struct HeadChecksum {
  int64_t Len = 0;
  std::string CheckSum;
};

class Head {
 public:
  // `size`: `input.log.check_sum_bytes`. `env` must outlive the Head.
  Head(int64_t size, osenv::Env& env);
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  // Reads at most `count` bytes from the start of `path` (fewer only when
  // the file is shorter). The bytes are valid until the next call. Errors:
  // the open or read error, and "file: <path> is empty, because it is
  // truncated" when nothing was read.
  kit::Result<std::string_view> Read(const std::string& path, int64_t count);
  // The same from the file `f` already open, whose position stays where it
  // was (a harvester checks the head of the file it reads).
  kit::Result<std::string_view> Read(file::File& f, int64_t count);

  // Read and Generate of the bytes read.
  kit::Result<HeadChecksum> Checksum(const std::string& path, int64_t count);
  kit::Result<HeadChecksum> Checksum(file::File& f, int64_t count);

 private:
  static kit::Result<HeadChecksum> Sum(const kit::Result<std::string_view>& head);

  osenv::Env& env_;
  std::string buffer_;
};

}  // namespace loginput
