// The stored JSON form of a read state, written by hand until the codec
// takes it over; it follows the codec's compatible output: keys in field
// order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "common/file/state.h"

namespace file {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: out += fmt::format("\\u{:04x}", cp); break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

void AppendKey(std::string& out, std::string_view key) {
  if (out.size() > 1) out.push_back(',');
  AppendString(out, key);
  out.push_back(':');
}

}  // namespace

kit::Result<std::string> EncodeStateJSON(const State& s) {
  kit::Result<std::string> timestamp = s.Timestamp.MarshalJSON();
  if (!timestamp) return kit::Errorf("encode state timestamp: {}", timestamp.error());
  std::string out = "{";
  AppendKey(out, "id");
  AppendString(out, s.Id);
  AppendKey(out, "FileStateOS");
  out += fmt::format(R"({{"idxhi":{},"idxlo":{},"vol":{}}})", s.FileStateOS.IdxHi, s.FileStateOS.IdxLo,
                     s.FileStateOS.Vol);
  AppendKey(out, "check_sum");
  AppendString(out, s.CheckSum);
  AppendKey(out, "len");
  out += fmt::format("{}", s.Len);
  AppendKey(out, "source");
  AppendString(out, s.Source);
  AppendKey(out, "offset");
  out += fmt::format("{}", s.Offset);
  AppendKey(out, "package_seq");
  out += fmt::format("{}", s.PackageSeq);
  AppendKey(out, "log_file_version_time_ms");
  out += fmt::format("{}", s.LogFileVersionTimeMs);
  AppendKey(out, "timestamp");
  out += *timestamp;
  AppendKey(out, "ttl");
  out += fmt::format("{}", s.TTL.count());
  AppendKey(out, "identifier_name");
  AppendString(out, s.StateIdentifier);
  AppendKey(out, "multi_collects_id");
  AppendString(out, s.MultiCollectsId);
  out += "}";
  return out;
}

}  // namespace file
