// Remote-write records: the form in which metric samples travel.
//
// A WriteRequest holds time series; a TimeSeries holds its labels (the
// metric name is the label "__name__") and its samples. They are the
// argument and result of every metric processor. Each record owns its lists
// and texts; any list may be empty.
//
// Each record encodes as the remote-write protocol-buffer message: Size is
// the exact encoded size, MarshalToSizedBuffer writes the encoding so that
// it ends at the end of the given buffer (writing backwards, so no length
// is needed before its content), and MarshalProtobuf appends a request's
// encoding to a buffer. Empty texts, zero timestamps and zero values
// (but NaN) are left out, as the format allows.
//
// Plain values: not safe for concurrent writes, safe for concurrent reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/result.h"

namespace prompbmarshal {

struct Label {
  std::string Name;
  std::string Value;

  size_t Size() const;
  // Writes the encoding at the end of `buf`; fails when `buf` is shorter
  // than Size(). Returns the bytes written.
  kit::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;

  friend bool operator==(const Label&, const Label&) = default;
};

struct Sample {
  double Value = 0;
  // Unix time in milliseconds.
  int64_t Timestamp = 0;

  size_t Size() const;
  kit::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;

  friend bool operator==(const Sample&, const Sample&) = default;
};

struct TimeSeries {
  std::vector<Label> Labels;
  std::vector<Sample> Samples;

  size_t Size() const;
  kit::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;

  friend bool operator==(const TimeSeries&, const TimeSeries&) = default;
};

struct WriteRequest {
  std::vector<TimeSeries> Timeseries;

  // Empties the series list, keeping its storage for reuse; the released
  // series hold no labels or samples any more.
  void Reset() { Timeseries.clear(); }

  size_t Size() const;
  kit::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;
  // Appends the encoding to `dst`, keeping what it holds.
  void MarshalProtobuf(std::string* dst) const;

  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};

}  // namespace prompbmarshal
