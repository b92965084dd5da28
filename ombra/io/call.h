// Per-call options of detection and masking, the masking parameters, and the
// statistics hook.
//
// Every detection and masking operation takes a list of options (functions
// over a CallCtx); at the start of the call a fresh CallCtx is made and each
// option applied to it in list order (NewCallCtx).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombra/io/match.h"

namespace io {

// How one kind of value is masked.
struct MaskParams {
  std::string MaskStr;    // empty: the masker's own mask
  int64_t LeftSkip = 0;   // leading characters kept
  int64_t RightSkip = 0;  // trailing characters kept
  // Code points that are neither counted nor masked; none when absent.
  std::optional<std::unordered_set<char32_t>> SkippedRunes;
};

struct DeidentifySpec {
  std::string Mode;  // empty means "mask", the only mode there is
  // Shared and never changed once made; null when absent.
  std::shared_ptr<const io::MaskParams> MaskParams;
};

// The options of one call.
struct CallCtx {
  // When it holds any entry, only rules mapped to true are reported.
  std::unordered_map<int64_t, bool> OnlyEnableRules;
  std::optional<io::DeidentifySpec> DeidentifySpec;
};

using CallOption = std::function<void(CallCtx&)>;

// A fresh CallCtx with every option applied in list order.
CallCtx NewCallCtx(const std::vector<CallOption>& options);

// The statistics hook of the detection engine. EmitStats may be called from
// any number of tasks at once.
class MetricsClient {
 public:
  virtual ~MetricsClient() = default;
  // One finished operation: its name, the matches it reported, when it
  // started (wall time), and tags.
  virtual void EmitStats(std::string_view operation, const MatchList& matches,
                         std::chrono::system_clock::time_point start,
                         const std::map<std::string, std::string>& tags) = 0;
};

// A hook that records nothing.
class NilMetricsClient final : public MetricsClient {
 public:
  void EmitStats(std::string_view, const MatchList&, std::chrono::system_clock::time_point,
                 const std::map<std::string, std::string>&) override {}
};

}  // namespace io
