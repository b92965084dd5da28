// The scanner finder and its pattern generators.
#include <fmt/format.h>

#include <ctime>

#include "ombra/detect/anchor/anchor.h"

namespace anchor {
namespace {

std::vector<std::string> Ipv4Prefix() {
  std::vector<std::string> out;
  out.reserve(256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) out.push_back(fmt::format("{}.{}.", a, b));
  }
  return out;
}

std::vector<std::string> Ipv6Prefix() {
  std::vector<std::string> out;
  out.reserve(2 * 65536);
  for (int v = 0; v < 65536; ++v) {
    out.push_back(fmt::format("{:x}:", v));
    out.push_back(fmt::format("{:X}:", v));
  }
  return out;
}

std::vector<std::string> ChinaMobilePrefix() {
  std::vector<std::string> out;
  out.reserve(70);
  for (int v = 130; v < 200; ++v) out.push_back(fmt::format("{}", v));
  return out;
}

std::vector<std::string> MacPrefix() {
  std::vector<std::string> out;
  out.reserve(4 * 256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      out.push_back(fmt::format("{:02x}:{:02x}:", a, b));
      out.push_back(fmt::format("{:02X}:{:02X}:", a, b));
      out.push_back(fmt::format("{:02x}-{:02x}-", a, b));
      out.push_back(fmt::format("{:02X}-{:02X}-", a, b));
    }
  }
  return out;
}

std::vector<std::string> HexPrefix(bool capital) {
  std::vector<std::string> out;
  out.reserve(65536);
  for (int v = 0; v < 65536; ++v) out.push_back(capital ? fmt::format("{:04X}", v) : fmt::format("{:04x}", v));
  return out;
}

}  // namespace

std::vector<std::string> DatePatterns(kit::WallTime now) {
  std::vector<std::string> out;
  out.reserve(47450);
  std::tm start{};
  start.tm_year = 0;  // 1900
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_hour = 8;
  start.tm_isdst = -1;
  std::time_t t = std::mktime(&start);
  if (t == static_cast<std::time_t>(-1)) return out;
  for (; std::chrono::system_clock::from_time_t(t) < now; t += 24 * 60 * 60) {
    std::tm day{};
    if (localtime_r(&t, &day) == nullptr) break;
    out.push_back(fmt::format("{:04}{:02}{:02}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday));
  }
  return out;
}

const std::map<std::string, ScannerPatternGenerator, std::less<>>& ScannerGenerators() {
  static const auto* const kGenerators = new std::map<std::string, ScannerPatternGenerator, std::less<>>{
      {"ipv4_prefix", Ipv4Prefix},
      {"ipv6_prefix", Ipv6Prefix},
      {"china_mobile_prefix", ChinaMobilePrefix},
      {"mac_prefix", MacPrefix},
      {"yyyymmdd", [] { return DatePatterns(std::chrono::system_clock::now()); }},
      {"hex_small_prefix", [] { return HexPrefix(false); }},
      {"hex_capital_prefix", [] { return HexPrefix(true); }},
  };
  return *kGenerators;
}

kit::Error FinderScanner::AddRule(const std::vector<std::string>& values, int64_t rule_id, bool in_value,
                                  ExtraRef extra) {
  for (const std::string& name : values) {
    scanner2rules_[name].push_back(MatchRule{"", rule_id, in_value, 1, extra});
  }
  return {};
}

kit::Result<const WordRules*> FinderScanner::Compile() {
  patterns_.clear();
  pattern2rules_.clear();
  for (const auto& [name, generate] : ScannerGenerators()) patterns_[name] = generate();
  for (const auto& [name, registrations] : scanner2rules_) {
    auto it = patterns_.find(name);
    if (it == patterns_.end()) return kit::Errorf("scanner (name={}) does not exist", name);
    for (const std::string& pattern : it->second) {
      auto& list = pattern2rules_[pattern];
      for (const MatchRule& r : registrations) {
        list.push_back(std::make_shared<const MatchRule>(MatchRule{pattern, r.RuleID, r.InValue, 1, r.Extra}));
      }
    }
  }
  return &pattern2rules_;
}

}  // namespace anchor
