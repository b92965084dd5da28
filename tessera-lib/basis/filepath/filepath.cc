#include "basis/filepath/filepath.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/osenv/error.h"

namespace filepath {

namespace {

bool IsWinSlash(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `path` starts with `prefix` (any separator matching a separator,
// letters in any case) followed by a separator or the end.
bool HasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsWinSlash(prefix[i])) {
      if (!IsWinSlash(path[i])) return false;
    } else if (Upper(prefix[i]) != Upper(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() || IsWinSlash(path[prefix.size()]);
}

// Length of "\\host\share" counted from `prefix_len`, where the host starts.
size_t UncLen(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (IsWinSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t WinVolumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive
  if (path.empty() || !IsWinSlash(path[0])) return 0;
  if (HasPrefixFold(path, R"(\\.\UNC)")) return UncLen(path, 8);
  if (HasPrefixFold(path, R"(\\.)") || HasPrefixFold(path, R"(\\?)") || HasPrefixFold(path, R"(\??)")) {
    // A device path: the volume runs up to the separator after its first
    // element ("\\?\C:", "\\.\pipe").
    if (path.size() == 3) return 3;
    for (size_t i = 4; i < path.size(); ++i) {
      if (IsWinSlash(path[i])) return i;
    }
    return path.size();
  }
  if (path.size() >= 2 && IsWinSlash(path[1])) return UncLen(path, 2);  // \\host\share
  return 0;
}

size_t VolumeNameLen(Flavor f, std::string_view path) { return f == Flavor::kWindows ? WinVolumeNameLen(path) : 0; }

}  // namespace

char Separator(Flavor f) { return f == Flavor::kWindows ? '\\' : '/'; }

bool IsSeparator(Flavor f, char c) { return c == '/' || (f == Flavor::kWindows && c == '\\'); }

std::string_view VolumeName(Flavor f, std::string_view path) { return path.substr(0, VolumeNameLen(f, path)); }

bool IsAbs(Flavor f, std::string_view path) {
  if (f == Flavor::kPosix) return !path.empty() && path[0] == '/';
  size_t l = WinVolumeNameLen(path);
  if (l == 0) return false;
  if (IsWinSlash(path[0]) && IsWinSlash(path[1])) return true;  // UNC and device paths
  return path.size() > l && IsWinSlash(path[l]);
}

std::string FromSlash(Flavor f, std::string_view path) {
  std::string out(path);
  if (f == Flavor::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

std::string Clean(Flavor f, std::string_view original) {
  const char sep = Separator(f);
  size_t vol_len = VolumeNameLen(f, original);
  std::string_view vol = original.substr(0, vol_len);
  std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    // A UNC share alone stays as it is; "C:" means the drive's current
    // directory.
    if (vol_len > 1 && IsSeparator(f, original[0]) && IsSeparator(f, original[1])) {
      return FromSlash(f, original);
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(f, path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(f, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(f, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(f, path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        // Leading ".." of a relative path are kept.
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !IsSeparator(f, path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  if (f == Flavor::kWindows && vol_len == 0 && path.substr(0, out.size()) != out) {
    // Cleaning must not turn a relative path into a drive path ("a\..\c:x")
    // nor into a "\??\" device path.
    for (char c : out) {
      if (c == sep) break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
    if (out.size() >= 3 && out[0] == sep && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
  }
  return FromSlash(f, vol) + out;
}

std::string Join(Flavor f, std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back(Separator(f));
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(f, joined);
}

std::pair<std::string, std::string> Split(Flavor f, std::string_view path) {
  size_t vol = VolumeNameLen(f, path);
  size_t i = path.size();
  while (i > vol && !IsSeparator(f, path[i - 1])) --i;
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

std::string Abs(Flavor f, std::string_view path, std::string_view cwd) {
  if (IsAbs(f, path)) return Clean(f, path);
  if (f == Flavor::kWindows) {
    std::string_view vol = VolumeName(f, path);
    std::string_view cwd_vol = VolumeName(f, cwd);
    std::string_view rest = path.substr(vol.size());
    if (vol.empty() && !rest.empty() && IsWinSlash(rest[0])) {
      // Rooted on the current drive.
      return Clean(f, std::string(cwd_vol) + std::string(rest));
    }
    if (!vol.empty()) {
      bool same_drive =
          vol.size() == cwd_vol.size() && vol.size() == 2 && IsLetter(vol[0]) && Upper(vol[0]) == Upper(cwd_vol[0]);
      if (same_drive) return Join(f, {cwd, rest});
      return Clean(f, std::string(vol) + "\\" + std::string(rest));
    }
  }
  return Join(f, {cwd, path});
}

kit::Result<std::string> HostGetwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (1u << 20)) return osenv::PathErrno("getwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
}

kit::Result<std::string> HostAbs(std::string_view path) {
  if (IsAbs(kHostFlavor, path)) return Clean(kHostFlavor, path);
  kit::Result<std::string> cwd = HostGetwd();
  if (!cwd) return cwd.error();
  return Abs(kHostFlavor, path, *cwd);
}

}  // namespace filepath
