#include "ombra/filter/excluder.h"

#include <map>
#include <utility>

#include "ombra/internal/util/expand.h"

namespace filter {

namespace {

// Every mode's empty instance; filled once, only read afterwards.
const std::map<std::string, ExcluderPtr, std::less<>>& Registry() {
  static const auto* const registry = new std::map<std::string, ExcluderPtr, std::less<>>{
      {"contain", std::make_shared<ExcluderContain>()},
      {"suffix_of", std::make_shared<ExcluderSuffixOf>()},
      {"regexp", std::make_shared<ExcluderRegexp>()},
      {"equal", std::make_shared<ExcluderEqual>()},
  };
  return *registry;
}

// The variants of every value; a text may stand more than once.
std::vector<std::string> ExpandAll(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (auto& w : ombrautil::ExpandWord(v)) out.push_back(std::move(w));
  }
  return out;
}

// The span [start, end) of text; false when it lies outside the text.
bool SpanOf(std::string_view text, int64_t start, int64_t end, std::string_view* span) {
  if (start < 0 || end < start || end > static_cast<int64_t>(text.size())) return false;
  *span = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  return true;
}

}  // namespace

kit::Result<ExcluderPtr> NewExcluder(std::string_view mode, const std::vector<std::string>& values) {
  const auto& registry = Registry();
  auto it = registry.find(mode);
  if (it == registry.end()) return kit::Errorf("excluder (mode={}) does not exist", mode);
  return it->second->New(values);
}

ExcluderSuffixOf::ExcluderSuffixOf(std::vector<std::string> references) : references_(std::move(references)) {
  for (size_t i = 0; i < references_.size(); ++i) {
    const std::string& r = references_[i];
    if (r.empty()) {
      has_empty_ = true;
      continue;
    }
    by_last_byte_[static_cast<uint8_t>(r.back())].push_back(static_cast<uint32_t>(i));
  }
}

bool ExcluderSuffixOf::Exclude(std::string_view text, int64_t /*start*/, int64_t end) const {
  if (end > static_cast<int64_t>(text.size())) return false;
  if (has_empty_ && end >= 0) return true;
  if (end <= 0) return false;
  for (uint32_t i : by_last_byte_[static_cast<uint8_t>(text[static_cast<size_t>(end - 1)])]) {
    const std::string& r = references_[i];
    const auto n = static_cast<int64_t>(r.size());
    if (end >= n && text.substr(static_cast<size_t>(end - n), r.size()) == r) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderSuffixOf::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderSuffixOf>(ExpandAll(values)));
}

bool ExcluderContain::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  for (const auto& r : references_) {
    if (span.find(r) != std::string_view::npos) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderContain::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderContain>(ExpandAll(values)));
}

bool ExcluderEqual::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  for (const auto& r : references_) {
    if (span == r) return true;
  }
  return false;
}

kit::Result<ExcluderPtr> ExcluderEqual::New(const std::vector<std::string>& values) const {
  return ExcluderPtr(std::make_shared<ExcluderEqual>(ExpandAll(values)));
}

bool ExcluderRegexp::Exclude(std::string_view text, int64_t start, int64_t end) const {
  std::string_view span;
  if (!SpanOf(text, start, end, &span)) return false;
  return ombrautil::FindRE2(*re_, span).has_value();
}

kit::Result<ExcluderPtr> ExcluderRegexp::New(const std::vector<std::string>& values) const {
  std::string pattern = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += values[i];
  }
  pattern += ')';
  auto re = ombrautil::CompileRE2(pattern);
  if (!re) return re.error();
  return ExcluderPtr(std::make_shared<ExcluderRegexp>(values, std::move(*re)));
}

}  // namespace filter
