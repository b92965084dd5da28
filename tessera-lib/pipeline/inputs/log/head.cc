/*
 * Reads up to a given number of bytes from the start of a file into one reused buffer and, on
 * request, pairs their count with the text Generate makes of them. The path forms open the file
 * and go through the open-file forms' read loop; Sum passes a read error on unchanged.
 */
#include "pipeline/inputs/log/head.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/file/file.h"
#include "pipeline/inputs/log/crc64.h"

namespace loginput {

Head::Head(int64_t size, osenv::Env& env) : env_(env) {
  buffer_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
}

kit::Result<std::string_view> Head::Read(const std::string& path, int64_t count) {
  kit::Result<file::File> f = file::ReadOpen(path, env_);
  if (!f) return f.error();
  kit::Result<std::string_view> head = Read(*f, count);
  (void)f->Close();
  return head;
}

kit::Result<std::string_view> Head::Read(file::File& f, int64_t count) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(count, 0));
  if (buffer_.size() < n) buffer_.resize(n);
  // A read may give fewer bytes than asked before the end of the file.
  size_t got = 0;
  while (got < n) {
    kit::Result<size_t> r = f.ReadAt(buffer_.data() + got, n - got, static_cast<int64_t>(got));
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  // A count of zero or less also ends here, as the loop never runs. A 300-byte file asked for 1024
  // ends with got at 300 once the next read gives 0.
  if (got == 0) return kit::Error::New(fmt::format("file: {} is empty, because it is truncated", f.Name()));
  return std::string_view(buffer_.data(), got);
}

kit::Result<HeadChecksum> Head::Sum(const kit::Result<std::string_view>& head) {
  if (!head) return head.error();
  return HeadChecksum{static_cast<int64_t>(head->size()), Generate(*head)};
}

kit::Result<HeadChecksum> Head::Checksum(const std::string& path, int64_t count) { return Sum(Read(path, count)); }

kit::Result<HeadChecksum> Head::Checksum(file::File& f, int64_t count) { return Sum(Read(f, count)); }

}  // namespace loginput
