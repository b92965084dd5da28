// Record fields and value printing.
//
// A Field is one key-value pair of a record; the fields of a record are
// written as one JSON object after the message. Values keep their JSON type:
// text as strings, numbers and truth values bare, durations as whole
// nanoseconds, times in the record's time format, errors by their text (an
// empty error is null). Values of any other type that fmt can print become
// strings.
//
// Key-value lists (With, the ...w operations) alternate keys and values; a
// Field may stand in the list on its own. A key that is not text is printed
// as text; a value without a key (a list of odd length) is kept under the
// key "!BADKEY".
//
// Fields are plain values, safe to copy and to share between threads.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/duration.h"
#include "kit/errors.h"

namespace logp {

using TimePoint = std::chrono::system_clock::time_point;

class Field {
 public:
  using Value = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool>;

  Field() = default;
  Field(std::string key, Value value) : key(std::move(key)), value(std::move(value)) {}

  std::string key;
  Value value;
};

// Appends the time as the records print it: local time with milliseconds and
// the zone offset, e.g. 2024-05-06T10:15:30.123+0800 ("Z" for UTC).
void AppendTime(fmt::memory_buffer& out, TimePoint t);
std::string FormatTime(TimePoint t);

// Appends `s` as a JSON string, quotes included. Control characters are
// escaped, and bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(fmt::memory_buffer& out, std::string_view s);

// Appends `{"k": v, "k2": v2}` (with no braces when `braces` is false).
void AppendFieldsJson(fmt::memory_buffer& out, std::span<const Field> fields, bool braces = true);
void AppendFieldJson(fmt::memory_buffer& out, const Field& f);

namespace detail {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
inline constexpr bool kIsTimePoint = std::is_same_v<std::remove_cvref_t<T>, TimePoint> ||
                                     std::is_same_v<std::remove_cvref_t<T>, std::chrono::sys_seconds>;

}  // namespace detail

// The JSON value of a field for an ordinary C++ value.
template <class T>
Field::Value ToFieldValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Field::Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (detail::kIsText<U>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, kit::Error>) {
    if (!v) return nullptr;
    return v.Message();
  } else if constexpr (detail::IsDuration<U>::value) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (detail::kIsTimePoint<U>) {
    return FormatTime(std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    return static_cast<int64_t>(static_cast<std::underlying_type_t<U>>(v));
  } else {
    static_assert(fmt::is_formattable<U>::value, "a log field value must be printable with fmt");
    return fmt::format("{}", v);
  }
}

template <class T>
Field Any(std::string key, const T& value) {
  return Field(std::move(key), ToFieldValue(value));
}
inline Field String(std::string key, std::string_view value) { return Field(std::move(key), std::string(value)); }
inline Field Int(std::string key, int64_t value) { return Field(std::move(key), value); }
inline Field Bool(std::string key, bool value) { return Field(std::move(key), value); }
// The usual field of a failure: key "error", the error's text.
inline Field ErrorField(const kit::Error& err) { return Any("error", err); }

namespace detail {

template <class K>
std::string KeyText(const K& k) {
  if constexpr (kIsText<K>) {
    return std::string(std::string_view(k));
  } else if constexpr (fmt::is_formattable<K>::value) {
    return fmt::format("{}", k);
  } else {
    return "!BADKEY";
  }
}

inline void AppendKeyValues(std::vector<Field>&) {}

template <class A, class... Rest>
void AppendKeyValues(std::vector<Field>& out, const A& a, const Rest&... rest);

template <class K, class V, class... Rest>
void AppendPair(std::vector<Field>& out, const K& k, const V& v, const Rest&... rest) {
  out.emplace_back(KeyText(k), ToFieldValue(v));
  AppendKeyValues(out, rest...);
}

template <class A, class... Rest>
void AppendKeyValues(std::vector<Field>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<A, Field>) {
    out.push_back(a);
    AppendKeyValues(out, rest...);
  } else if constexpr (sizeof...(Rest) == 0) {
    out.emplace_back("!BADKEY", ToFieldValue(a));
  } else {
    AppendPair(out, a, rest...);
  }
}

// Appends one value as a plain message prints it: text as is, errors by
// their text, durations in duration text ("1m30s"), times in the record
// time format, anything else as fmt prints it.
template <class T>
void AppendPlain(fmt::memory_buffer& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsText<U>) {
    std::string_view s(v);
    out.append(s.data(), s.data() + s.size());
  } else if constexpr (std::is_same_v<U, kit::Error>) {
    fmt::format_to(fmt::appender(out), "{}", v);
  } else if constexpr (IsDuration<U>::value) {
    std::string s = kit::FormatDuration(std::chrono::duration_cast<kit::Duration>(v));
    out.append(s.data(), s.data() + s.size());
  } else if constexpr (kIsTimePoint<U>) {
    AppendTime(out, std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out.append(std::string_view("<nil>"));
  } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
    fmt::format_to(fmt::appender(out), "{}", static_cast<std::underlying_type_t<U>>(v));
  } else {
    static_assert(fmt::is_formattable<U>::value, "a logged value must be printable with fmt");
    fmt::format_to(fmt::appender(out), "{}", v);
  }
}

}  // namespace detail

// The key-value list as fields.
template <class... Args>
std::vector<Field> KeyValues(const Args&... kv) {
  std::vector<Field> out;
  out.reserve(sizeof...(Args));
  detail::AppendKeyValues(out, kv...);
  return out;
}

// The values printed one after the other, with a blank between two values of
// which neither is text.
template <class... Args>
std::string Sprint(const Args&... values) {
  fmt::memory_buffer out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = detail::kIsText<std::remove_cvref_t<decltype(v)>>;
    if (!first && !prev_text && !text) out.push_back(' ');
    detail::AppendPlain(out, v);
    prev_text = text;
    first = false;
  };
  (one(values), ...);
  (void)one;
  return fmt::to_string(out);
}

}  // namespace logp
