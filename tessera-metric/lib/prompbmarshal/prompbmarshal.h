// Remote-write records: the form in which metric samples travel.
//
// A WriteRequest holds time series; a TimeSeries holds its labels (the
// metric name is the label "__name__") and its samples. They are the
// argument and result of every metric processor. Each record owns its lists
// and texts; any list may be empty.
//
// Plain values: not safe for concurrent writes, safe for concurrent reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prompbmarshal {

struct Label {
  std::string Name;
  std::string Value;
  friend bool operator==(const Label&, const Label&) = default;
};

struct Sample {
  double Value = 0;
  // Unix time in milliseconds.
  int64_t Timestamp = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct TimeSeries {
  std::vector<Label> Labels;
  std::vector<Sample> Samples;
  friend bool operator==(const TimeSeries&, const TimeSeries&) = default;
};

struct WriteRequest {
  std::vector<TimeSeries> Timeseries;

  // Empties the series list, keeping its storage for reuse; the released
  // series hold no labels or samples any more.
  void Reset() { Timeseries.clear(); }

  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};

}  // namespace prompbmarshal
