// Helpers shared by the SDK's protocol packages: idempotency tokens,
// version-4 UUID texts, the time formats of query parameters, and the
// typed reference (Shape) through which a request carries its input and
// output records.
//
// A request's Params and Data (std::any) hold one of:
//   - a Shape: the address of a described record (brisa/describe.h) and
//     its description, optionally with a shared owner that keeps it alive;
//   - a generic map: a nubivoutil::Json* or std::shared_ptr<nubivoutil::Json>
//     whose value is an object (or null, for an output still to be filled).
// Shape::Of makes the first form from a pointer to a described record.
//
// Everything here is safe from any number of threads; a Shape only borrows
// (or shares) the record it refers to.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisa/describe.h"
#include "kit/result.h"
#include "nubivo-sdk/nubivoutil/values.h"

namespace protocol {

// A typed reference to a caller's record.
struct Shape {
  const brisa::rt::TypeRecord* Type = nullptr;
  void* Addr = nullptr;
  // Keeps a shared record alive; empty for a borrowed one, which must
  // outlive the request.
  std::shared_ptr<void> Owner;

  template <class T>
  static Shape Of(T* v) {
    return Shape{brisa::rt::TypeOf<T>(), v, nullptr};
  }
  template <class T>
  static Shape Of(std::shared_ptr<T> v) {
    Shape s{brisa::rt::TypeOf<T>(), v.get(), nullptr};
    s.Owner = std::move(v);
    return s;
  }

  // Refers to an existing record.
  bool filled() const { return Type != nullptr && Addr != nullptr; }
};

// The record Params or Data refers to; none when it holds no filled Shape.
std::optional<Shape> ShapeOf(const std::any& v);
// The generic map Params or Data refers to; null when it holds none.
nubivoutil::Json* GenericMapOf(const std::any& v);

// Runs the input record's own check (a `kit::Error Validate() [const]`
// member, which builds its problems with request::ErrInvalidParams): its
// error, or none when Params holds no record or the record has no check.
kit::Error ValidateParams(const std::any& params);

// A new idempotency token: a version-4 UUID text of 16 bytes of the
// system's cryptographic random source. Fails only when that source does.
kit::Result<std::string> GetIdempotencyToken();

// Marks `b` (at least 10 bytes) as a version-4, RFC 4122 variant UUID and
// writes it as upper-case hexadecimal groups of bytes 0-3, 4-5, 6-7, 8-9
// and 10 to the end, joined by "-": 36 characters for 16 bytes.
std::string UUIDVersion4(std::span<uint8_t> b);

inline constexpr std::string_view kISO8601TimeFormatName = "iso8601";
inline constexpr std::string_view kRFC822TimeFormatName = "rfc822";
inline constexpr std::string_view kUnixTimeFormatName = "unixTimestamp";

// The instant `unix_sec` seconds after 1970-01-01T00:00:00Z in the named
// format, in UTC: "iso8601" 2024-03-05T07:08:09Z, "rfc822" Tue, 05 Mar 2024
// 07:08:09 GMT, "unixTimestamp" the decimal seconds. Any other name is a
// fault of a record's declaration and stops the program.
std::string FormatTime(std::string_view name, int64_t unix_sec);
std::string FormatTime(std::string_view name, std::chrono::system_clock::time_point t);

}  // namespace protocol
