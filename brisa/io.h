// Byte sinks for the stream encoder and byte sources for the stream
// decoder.
//
// Writer is the one operation the codec needs from an output: write some
// bytes, report how many were taken and why not all. Reader is the one
// operation it needs from an input: read up to n bytes, report how many
// arrived and, once the input is exhausted, ErrEOF. Adapters for strings and
// standard streams are provided. A writer or reader is used by one thread at
// a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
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

// The end of an input: a reader returns it (by identity; test with kit::Is)
// once no byte is left, possibly together with the last bytes.
inline const kit::Error& ErrEOF = kit::Sentinel("EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most n bytes into buf and stores their count in *got. Bytes and
  // an error may come together; the bytes count first. A reader that has
  // nothing more returns ErrEOF (again on every later call).
  virtual kit::Error Read(char* buf, size_t n, size_t* got) = 0;
};

// Reads a text owned by the caller (which must outlive the reader).
class BytesReader : public Reader {
 public:
  BytesReader() = default;
  explicit BytesReader(std::string_view data) : data_(data) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    size_t k = std::min(n, data_.size());
    if (k > 0) std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    *got = k;
    return data_.empty() ? ErrEOF : kit::Error();
  }
  // The bytes not read yet.
  std::string_view Remaining() const { return data_; }

 private:
  std::string_view data_;
};

// Reads a stream owned by the caller; a failed stream (other than at its
// end) is an error.
class IstreamReader : public Reader {
 public:
  explicit IstreamReader(std::istream* is) : is_(is) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (n == 0) return {};
    is_->read(buf, static_cast<std::streamsize>(n));
    *got = static_cast<size_t>(is_->gcount());
    if (is_->eof()) return ErrEOF;
    if (!*is_) return kit::Error::New("read from stream fail");
    return {};
  }

 private:
  std::istream* is_;
};

}  // namespace brisa
