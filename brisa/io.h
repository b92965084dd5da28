// Byte sinks for the stream encoder.
//
// Writer is the one operation the codec needs from an output: write some
// bytes, report how many were taken and why not all. Adapters for a
// std::string and a std::ostream are provided. A writer is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace brisa {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes a prefix of data and stores its length in *written. Taking less
  // than all of data without an error is allowed; callers retry the rest.
  virtual kit::Error Write(std::string_view data, size_t* written) = 0;
};

// Appends to a string owned by the caller (which must outlive the writer).
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  kit::Error Write(std::string_view data, size_t* written) override {
    out_->append(data);
    *written = data.size();
    return {};
  }

 private:
  std::string* out_;
};

// Writes to a stream owned by the caller; a failed stream is an error.
class OstreamWriter : public Writer {
 public:
  explicit OstreamWriter(std::ostream* os) : os_(os) {}
  kit::Error Write(std::string_view data, size_t* written) override {
    os_->write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!*os_) {
      *written = 0;
      return kit::Error::New("write to stream fail");
    }
    *written = data.size();
    return {};
  }

 private:
  std::ostream* os_;
};

}  // namespace brisa
