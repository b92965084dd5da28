/*
 * Unwraps the record or generic map that a request carries, runs the record's own check, and
 * produces the token and time texts. ValidateParams goes through ShapeOf, so an unfilled Shape
 * counts as no record. GetIdempotencyToken draws 16 random bytes and lets UUIDVersion4 mark and
 * print them. The time_point form of FormatTime reduces its argument to whole seconds and hands
 * over to the other form. No function here keeps state between calls.
 */
#include "nubivo-sdk/private/protocol/protocol.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "kit/fatal.h"

namespace protocol {

std::optional<Shape> ShapeOf(const std::any& v) {
  // The pointer form of any_cast yields null for another type instead of throwing. The copy
  // returned shares Owner, so a shared record lives at least as long as the copy.
  if (const Shape* s = std::any_cast<Shape>(&v); s && s->filled()) return *s;
  return std::nullopt;
}

nubivoutil::Json* GenericMapOf(const std::any& v) {
  if (auto* p = std::any_cast<nubivoutil::Json*>(&v)) return *p;
  // The result is borrowed: the shared_ptr inside `v` still owns the map.
  if (auto* p = std::any_cast<std::shared_ptr<nubivoutil::Json>>(&v)) return p->get();
  return nullptr;
}

kit::Error ValidateParams(const std::any& params) {
  auto in = ShapeOf(params);
  if (!in || in->Type->Validate() == nullptr) return {};
  return in->Type->Validate()(in->Addr);
}

kit::Result<std::string> GetIdempotencyToken() {
  std::array<uint8_t, 16> b{};
  // With any result but 1 the bytes may not be random, and tokens made from them could repeat.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return kit::Error::New(
        fmt::format("read random bytes for idempotency token fail: openssl error {}", ERR_get_error()));
  }
  return UUIDVersion4(b);
}

std::string UUIDVersion4(std::span<uint8_t> b) {
  // Changes the caller's bytes and keeps their low bits: 0xff becomes 0x4f here and 0xbf in byte
  // 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(b.size() * 2 + 4);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02X}", b[i]);
  }
  return out;
}

std::string FormatTime(std::string_view name, int64_t unix_sec) {
  if (name == kUnixTimeFormatName) return std::to_string(unix_sec);
  if (name != kISO8601TimeFormatName && name != kRFC822TimeFormatName) {
    kit::Fatal(fmt::format("unknown timestamp format name, {}", name));
  }
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (name == kISO8601TimeFormatName) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Fixed English names keep the text independent of the locale. tm_wday counts from Sunday as 0
  // and tm_mon from January as 0.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900L, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatTime(std::string_view name, std::chrono::system_clock::time_point t) {
  // floor rounds down before 1970 too: half a second before the epoch gives -1, where a plain cast
  // would give 0.
  auto sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return FormatTime(name, static_cast<int64_t>(sec));
}

}  // namespace protocol
