/*
 * Resolves links textually, one path element at a time, asking an FS what each element is. Both
 * walks keep two strings: b, the part already resolved, and path, the part still to do. A plain
 * element moves from path to b, while a link's target is put in front of path, so links inside the
 * target are resolved in turn. The scoped walk looks up each element beneath root and tolerates
 * missing ones; the unscoped walk fails on them, and EvalSymlinks then normalises the names it
 * returns.
 */
#include "basis/symlink/symlink.h"

#include <algorithm>
#include <string>

#include "basis/filepath/filepath.h"
#include "platform/osenv/error.h"

namespace basissymlink {

namespace {

using filepath::Flavor;

constexpr std::string_view kLongPathPrefix = R"(\\?\)";

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `c` ends in a drive letter and ":" (such as "\C:").
bool EndsInDrive(std::string_view c) { return c.size() >= 2 && c.back() == ':' && IsDriveLetter(c[c.size() - 2]); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Upper-cases the drive letter at the start of the path or right after the
// long-path prefix.
std::string UpperDrive(std::string path) {
  // For "\\?\c:\x" the letter sits at index 4, for "c:\x" at index 0.
  size_t at = StartsWith(path, kLongPathPrefix) ? kLongPathPrefix.size() : 0;
  if (path.size() >= at + 2 && path[at + 1] == ':' && path[at] >= 'a' && path[at] <= 'z') {
    path[at] = static_cast<char>(path[at] - 'a' + 'A');
  }
  return path;
}

}  // namespace

bool IsAbs(Flavor flavor, std::string_view path) {
  return filepath::IsAbs(flavor, path) || (!path.empty() && path[0] == filepath::Separator(flavor));
}

kit::Result<std::string> FollowSymlinkInScope(std::string_view path, std::string_view root, const FS& fs) {
  const Flavor f = fs.flavor();
  std::string p = filepath::FromSlash(f, path);
  std::string r = filepath::FromSlash(f, root);
  // One relative path is enough to send both through Abs. Either way ".." is collapsed as text
  // before links are looked at, so "/host/../real" is rejected as outside "/host".
  if (!filepath::IsAbs(f, p) || !filepath::IsAbs(f, r)) {
    kit::Result<std::string> cwd = fs.Getwd();
    if (!cwd) return cwd.error();
    p = filepath::Abs(f, p, *cwd);
    r = filepath::Abs(f, r, *cwd);
  } else {
    p = filepath::Clean(f, p);
    r = filepath::Clean(f, r);
  }
  return EvalSymlinksInScope(p, r, fs);
}

kit::Result<std::string> EvalSymlinksInScope(std::string_view path_in, std::string_view root_in, const FS& fs) {
  const Flavor f = fs.flavor();
  const char sep = filepath::Separator(f);
  const std::string sep_text(1, sep);
  const std::string original(path_in);
  std::string root = filepath::Clean(f, root_in);
  if (path_in == root) return std::string(path_in);
  if (!StartsWith(path_in, root)) {
    return kit::Error::New("evalSymlinksInScope: " + original + " is not in " + root);
  }
  std::string path(path_in.substr(root.size()));
  // Cutting off a root of "/" also removed the path's leading separator, which the next check
  // needs.
  if (root == sep_text) path = sep_text + path;
  // A shared prefix is not enough: "C:\hostile\a.log" under "C:\host" leaves "ile\a.log", which
  // has no leading separator and is refused.
  if (!StartsWith(path, sep_text)) {
    return kit::Error::New("evalSymlinksInScope: " + path + " is not in " + root);
  }
  path = filepath::Clean(f, path);

  std::string b;  // the resolved part, relative to root, ending in a separator
  int links = 0;
  while (!path.empty()) {
    size_t i = path.find(sep);
    std::string elem;
    if (i == std::string::npos) {
      elem = path;
      path.clear();
    } else {
      elem = path.substr(0, i);
      path = path.substr(i + 1);
    }
    if (elem.empty()) continue;

    std::string c = filepath::Clean(f, sep_text + b + elem);
    // The root itself and drives are never examined; ".." at the top stays
    // at the top.
    if (c == sep_text || (f == Flavor::kWindows && EndsInDrive(c))) {
      // Dropping the drive makes the target "C:\var\log\app" continue as "\var\log\app" beneath
      // root. Clearing b at the top also absorbs surplus ".." elements: with b "var/", the first
      // ".." gives "/" and further ones change nothing.
      b.clear();
      continue;
    }
    std::string full = filepath::Clean(f, root + c);
    kit::Result<Entry> entry = fs.Examine(full);
    if (!entry && !osenv::IsNotExist(entry.error())) return entry.error();
    if (!entry || *entry != Entry::kLink) {
      // Elements that do not exist (yet) are kept as they are.
      b += elem;
      b += sep;
      continue;
    }
    if (++links > kMaxLinks) {
      return kit::Error::Wrap(ErrTooManyLinks, "evalSymlinksInScope: too many links in " + original);
    }
    kit::Result<std::string> target = fs.Readlink(full);
    if (!target) return target.error();
    // A relative target is resolved from the link's directory, which b still holds; an absolute
    // one starts again at root. With b "var/log/", the target "../lib" and "x" left over, path
    // becomes "../lib/x".
    if (basissymlink::IsAbs(f, *target)) b.clear();
    path = *target + sep_text + path;
  }
  return filepath::Clean(f, root + filepath::Clean(f, sep_text + b));
}

kit::Result<std::string> WalkSymlinks(std::string_view path_in, const FS& fs) {
  const Flavor f = fs.flavor();
  const char sep = filepath::Separator(f);
  const std::string original(path_in);
  std::string path(path_in);
  std::string b;
  int links = 0;
  while (!path.empty()) {
    if (f == Flavor::kWindows && StartsWith(path, kLongPathPrefix)) {
      b += kLongPathPrefix;
      path.erase(0, kLongPathPrefix.size());
      continue;
    }
    if (f == Flavor::kWindows && b.empty() && path.size() >= 2 && filepath::IsSeparator(f, path[0]) &&
        filepath::IsSeparator(f, path[1])) {
      // A share ("\\host\share") is one volume: splitting it into elements
      // would turn it into a rooted path on the current drive.
      std::string_view vol = filepath::VolumeName(f, path);
      if (vol.size() > 2) {
        // Copy the volume into b before erasing, because vol is a view into path.
        // "\\server\share\a.log" leaves b as "\\server\share\" and path as "a.log".
        b = filepath::FromSlash(f, vol);
        b += sep;
        path.erase(0, std::min(path.size(), vol.size() + 1));
        continue;
      }
    }
    size_t i = 0;
    while (i < path.size() && !filepath::IsSeparator(f, path[i])) ++i;
    std::string elem = path.substr(0, i);
    path = i < path.size() ? path.substr(i + 1) : std::string();

    if (elem.empty()) {
      // Only a separator met while b is empty marks a root; doubled ones, or the one added after a
      // link target, are skipped.
      if (b.empty()) b += sep;  // the path is rooted
      continue;
    }
    if (f == Flavor::kWindows && b == kLongPathPrefix) {
      // The volume or share right after the prefix is taken as it stands.
      b += elem;
      b += sep;
      continue;
    }
    // A ".." is passed to the file system as it stands. Since b holds no unresolved links, it goes
    // up from a link's target, not from the link, and the final Clean can collapse it as text.
    std::string at = b + elem;
    kit::Result<Entry> entry = fs.Examine(at);
    if (!entry) return entry.error();
    if (*entry == Entry::kOther) {
      b += elem;
      // A bare "C:" means the current directory on that drive, so it gets its separator even when
      // nothing follows.
      bool drive = f == Flavor::kWindows && b.size() == 2 && elem.size() >= 2 && elem[1] == ':';
      if (!path.empty() || drive) b += sep;
      continue;
    }
    if (++links > kMaxLinks) return kit::Error::Wrap(ErrTooManyLinks, "too many links in " + original);
    kit::Result<std::string> target = fs.Readlink(at);
    if (!target) return target.error();
    if (basissymlink::IsAbs(f, *target)) b.clear();
    path = *target + std::string(1, sep) + path;
  }
  return filepath::Clean(f, b);
}

kit::Result<std::string> ToShort(std::string_view path, const FS& fs) { return fs.ToShort(std::string(path)); }

kit::Result<std::string> ToLong(std::string_view path, const FS& fs) { return fs.ToLong(std::string(path)); }

kit::Result<std::string> EvalSymlinks(std::string_view path, const FS& fs) {
  kit::Result<std::string> walked = WalkSymlinks(path, fs);
  if (!walked) return walked.error();
  // Going to short names and back replaces whatever spelling the caller or a link used:
  // "C:\PROGRA~1\app" comes out as "C:\Program Files\app". Both calls need an existing path, which
  // the walk has established.
  kit::Result<std::string> short_form = ToShort(*walked, fs);
  if (!short_form) return short_form.error();
  kit::Result<std::string> long_form = ToLong(*short_form, fs);
  if (!long_form) return long_form.error();
  std::string out = *long_form;
  if (fs.flavor() == Flavor::kWindows) out = UpperDrive(std::move(out));
  return filepath::Clean(fs.flavor(), out);
}

}  // namespace basissymlink
