// Generated log lines for the de-identification tests and benchmarks
// (bench/processors_deidentify_bench.cc): every line is 200 bytes.
//   kClean  access-log lines without sensitive values;
//   kDense  lines dense with sensitive values: mobile numbers, national-ID
//           numbers with valid check digits, Luhn-valid card numbers behind
//           their key words, e-mail addresses, tokens and MAC addresses;
//   kMixed  one dense line in five, the others clean.
// A line lists the sensitive values it holds, so a test can check that none
// of them is left in clear. The same seed gives the same lines.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace deidentify::testing {

inline constexpr size_t kLineBytes = 200;

enum class Corpus { kClean, kDense, kMixed };

struct CorpusLine {
  std::string text;
  std::vector<std::string> secrets;  // the sensitive values the line holds
};

class CorpusMaker {
 public:
  explicit CorpusMaker(uint32_t seed) : rng_(seed) {}

  std::vector<CorpusLine> Lines(Corpus corpus, size_t n) {
    std::vector<CorpusLine> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const bool dense = corpus == Corpus::kDense || (corpus == Corpus::kMixed && i % 5 == 0);
      out.push_back(dense ? Dense() : Clean());
    }
    return out;
  }

  // "10.1.2.3 - - [19/Dec/2026:10:00:00 +0000] "GET /api/... HTTP/1.1" 200 ..."
  CorpusLine Clean() {
    static constexpr const char* kPaths[] = {"/api/v1/items", "/static/app.js", "/index.html", "/api/v2/orders/list",
                                             "/health"};
    static constexpr const char* kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "Go-http-client/1.1"};
    std::string line = fmt::format(
        R"({}.{}.{}.{} - - [19/Dec/2026:{:02}:{:02}:{:02} +0000] "GET {}?page={} HTTP/1.1" {} {} "-" "{}" rt={}.{:03})",
        Below(256), Below(256), Below(256), Below(256), Below(24), Below(60), Below(60), kPaths[Below(5)], Below(100),
        Below(2) ? 200 : 404, Below(90000), kAgents[Below(3)], Below(3), Below(1000));
    return {Pad(std::move(line)), {}};
  }

  CorpusLine Dense() {
    CorpusLine l;
    const std::string mobile = Mobile();
    const std::string id = NationalID();
    const std::string card = Card();
    const std::string mail = fmt::format("u{}{}@example.com", Letters(4), Below(100));
    const std::string token = Alnum(40);
    const std::string mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", Below(256), Below(256), Below(256),
                                        Below(256), Below(256), Below(256));
    l.text = fmt::format("mobile: {} id {} card_no={} mail {} token={}; mac {} ", mobile, id, card, mail, token, mac);
    l.text = Pad(std::move(l.text));
    l.secrets = {mobile, id, card, mail, token, mac};
    return l;
  }

 private:
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string Letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + Below(26));
    return s;
  }

  std::string Alnum(size_t n) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kChars[Below(static_cast<uint32_t>(kChars.size()))];
    return s;
  }

  std::string Digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + Below(10));
    return s;
  }

  std::string Mobile() { return fmt::format("1{}{}", 3 + Below(7), Digits(9)); }

  // A region code, a date of birth and a sequence, with the check
  // character of ISO 7064 MOD 11-2.
  std::string NationalID() {
    static constexpr int kWeights[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    static constexpr int kProvinces[] = {11, 12, 13, 14, 15, 21, 22, 23, 31, 32, 33, 34, 35, 36, 37, 41,
                                         42, 43, 44, 45, 46, 50, 51, 52, 53, 54, 61, 62, 63, 64, 65};
    std::string s = fmt::format("{}{}{:04}{:02}{:02}{}", kProvinces[Below(31)], Digits(4), 1950 + Below(60),
                                1 + Below(12), 1 + Below(28), Digits(3));
    int sum = 0;
    for (size_t i = 0; i < 17; ++i) sum += (s[i] - '0') * kWeights[i];
    s += "10X98765432"[sum % 11];
    return s;
  }

  // Sixteen digits with a valid Luhn check digit.
  std::string Card() {
    std::string s = "6222" + Digits(11);
    int sum = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      int d = s[s.size() - 1 - i] - '0';
      if (i % 2 == 0) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    s += static_cast<char>('0' + (10 - sum % 10) % 10);
    return s;
  }

  std::string Pad(std::string line) {
    static constexpr std::string_view kWords = "abcdefghijklmnopqrstuvwxyz     ";
    while (line.size() < kLineBytes) line += kWords[Below(static_cast<uint32_t>(kWords.size()))];
    line.resize(kLineBytes);
    return line;
  }

  std::mt19937 rng_;
};

}  // namespace deidentify::testing
