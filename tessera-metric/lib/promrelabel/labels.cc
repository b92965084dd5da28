/*
 * Renders a label set as text, drops empty labels and rewrites names into a permitted character
 * set. The text form works on a sorted copy, so the caller's order survives. Both sanitisers run
 * the same scan but keep separate process-wide caches, because they differ on the colon: "a:b" has
 * a different answer in each.
 */
#include "lib/promrelabel/labels.h"

#include <algorithm>

#include "kit/forever.h"
#include "kit/quote.h"
#include "lib/bytesutil/bytesutil.h"
#include "lib/promutils/labels.h"

namespace promrelabel {
namespace {

bool Empty(const prompbmarshal::Label& l) { return l.Name.empty() || l.Value.empty(); }

std::string Sanitize(std::string_view s, bool allow_colon) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (allow_colon && c == ':');
    if (ok) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t r = 0;
    // An invalid byte has length 0 here and still consumes one byte, otherwise the loop would
    // never advance.
    const size_t n = kit::DecodeRune(s, i, &r);
    out += '_';
    i += n == 0 ? 1 : n;
  }
  return out;
}

bytesutil::FastStringTransformer& LabelNameSanitizer() {
  static kit::Forever<bytesutil::FastStringTransformer> t([](std::string_view s) { return Sanitize(s, false); });
  return t.value;
}

bytesutil::FastStringTransformer& MetricNameSanitizer() {
  static kit::Forever<bytesutil::FastStringTransformer> t([](std::string_view s) { return Sanitize(s, true); });
  return t.value;
}

}  // namespace

std::string LabelsToString(const LabelList& labels) {
  LabelList copy = labels;
  SortLabels(copy);
  std::string name;
  auto it = std::find_if(copy.begin(), copy.end(), [](const auto& l) { return l.Name == "__name__"; });
  if (it != copy.end()) {
    name = it->Value;
    copy.erase(it);
  }
  // An empty name falls through to the braces form, so a lone `__name__=""` prints as "{}" and not
  // as an empty string.
  if (!name.empty() && copy.empty()) return name;
  promutils::Labels rest;
  rest.Labels = std::move(copy);
  return name + rest.String();
}

void SortLabels(LabelList& labels) { promutils::SortByName(labels); }

void RemoveEmptyLabels(LabelList& labels, size_t offset) {
  // Must come first: the iterator arithmetic below is only defined within the vector.
  if (offset >= labels.size()) return;
  auto tail = labels.begin() + static_cast<std::ptrdiff_t>(offset);
  if (std::none_of(tail, labels.end(), Empty)) return;
  labels.erase(std::remove_if(tail, labels.end(), Empty), labels.end());
}

std::string SanitizeLabelName(std::string_view name) { return LabelNameSanitizer().Transform(name); }
std::string SanitizeMetricName(std::string_view name) { return MetricNameSanitizer().Transform(name); }

void Init() {
  // Calling each getter is enough, since its function-local static is built on the first call.
  LabelNameSanitizer();
  MetricNameSanitizer();
}

}  // namespace promrelabel
