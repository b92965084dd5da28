/*
 * Holds the rules for package versions, addresses and paths, unpacks a package ZIP, and verifies
 * an unpacked directory. Extract reads and judges every entry name first, then checks the
 * signature, and only then writes, so a refused name or signature leaves no file behind. Verify
 * walks the directory, checks the signature of the checksum list, compares each listed file with
 * its SHA-256, and finally demands that the files found and the required ones were listed. Both
 * pass names through PackagePath and compare them in lower case, because Windows file names ignore
 * case. An empty public key skips the signature step in both.
 */
#include "deploy/windows/installer/package.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <set>

#include "basis/filepath/filepath.h"
#include "kit/errors.h"
#include "kit/quote.h"
#include "pipeline/processors/url_parse/url.h"

namespace installer {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// A checksum list line may hold at most this many bytes.
constexpr size_t kMaxLineBytes = 64 * 1024;
// The checksum list and its signature are read whole from the archive.
constexpr uint64_t kMaxListBytes = 64 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Windows reserves device names whatever the case or extension, so just the part before the first
// dot counts: "nul.txt" and "Com1.log" are reserved, "COM0" and "COM10" are not.
bool Reserved(std::string_view component) {
  std::string stem = Upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Judges one path component. Windows drops a trailing dot or space, so "a." and "a" would name the
// same file; an empty component comes from "a//b" or a slash at the end.
bool Unsafe(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.back() == '.' || c.back() == ' ') return true;
  // The explicit length 8 keeps the NUL byte in the set; without it the literal would end before
  // that byte.
  return c.find_first_of(std::string_view(":*?\"<>|\0", 8)) != std::string_view::npos;
}

// High half first and in lower case: the byte 0xAB gives "ab".
std::string Hex(const std::array<uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// zip_discard closes the archive without trying to write changes back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

kit::Error ZipError(zip_error_t* err, std::string_view what) {
  return kit::Errorf("{}: {}", what, zip_error_strerror(err));
}

// One entry of the archive as extraction sees it.
struct Entry {
  // CopyEntry opens the entry by this index, so data and name belong together even if names
  // repeat.
  zip_uint64_t index = 0;
  // Used in error messages.
  std::string stored;  // the name as stored
  // Separated by backslashes and without a trailing slash; duplicate checks and target paths are
  // built from it.
  std::string safe;    // PackagePath of the name
  bool dir = false;
  // A single link makes Extract refuse the whole archive.
  bool link = false;
};

kit::Result<Entry> ReadEntry(zip_t* z, zip_uint64_t i) {
  Entry e;
  e.index = i;
  // The raw flag returns the name's bytes as stored, without a character set conversion.
  const char* name = zip_get_name(z, i, ZIP_FL_ENC_RAW);
  if (name == nullptr) return ZipError(zip_get_error(z), "read ZIP entry name");
  e.stored = name;
  std::string slashed = e.stored;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // A trailing slash marks a directory in a ZIP. One is taken off because PackagePath refuses an
  // empty last component: "bin/" becomes "bin", while "bin//" is still refused.
  e.dir = slashed.ends_with('/');
  if (e.dir) slashed.pop_back();
  kit::Result<std::string> safe = PackagePath(slashed);
  if (!safe) return safe.error();
  e.safe = *safe;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) {
    return ZipError(zip_get_error(z), "read ZIP entry attributes");
  }
  // The attributes depend on the system that made the entry: Unix keeps the file mode in the upper
  // 16 bits, DOS has a directory bit in the low byte. For other systems the trailing slash alone
  // decides.
  if (opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = attributes >> 16;
    e.link = S_ISLNK(mode);
    e.dir = e.dir || S_ISDIR(mode);
  } else if (opsys == ZIP_OPSYS_DOS) {
    e.dir = e.dir || (attributes & 0x10) != 0;
  }
  return e;
}

// Copies the entry's data to `sink` in pieces; the reader checks the CRC at
// the end of the data. `budget` is what may still be written.
kit::Error CopyEntry(zip_t* z, const Entry& e, uint64_t* budget,
                     const std::function<kit::Error(std::string_view)>& sink) {
  ZipFilePtr f(zip_fopen_index(z, e.index, 0));
  if (!f) return ZipError(zip_get_error(z), "open ZIP entry " + e.stored);
  std::vector<char> buf(kBufferSize);
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return ZipError(zip_file_get_error(f.get()), "read ZIP entry " + e.stored);
    if (n == 0) return {};
    // Counts the bytes really unpacked, not a size the archive declares. Testing before
    // subtracting keeps the unsigned budget from wrapping, and the piece that goes over is not
    // written; one that uses up the budget exactly passes.
    if (static_cast<uint64_t>(n) > *budget) return kit::Errorf("package too large when extracted: {}", e.stored);
    *budget -= static_cast<uint64_t>(n);
    if (kit::Error err = sink(std::string_view(buf.data(), static_cast<size_t>(n))); err) return err;
  }
}

// Has a budget of its own, so reading the list and the signature takes nothing from the extraction
// limit.
kit::Result<std::string> ReadEntryText(zip_t* z, const Entry& e) {
  std::string out;
  uint64_t budget = kMaxListBytes;
  kit::Error err = CopyEntry(z, e, &budget, [&](std::string_view piece) {
    out += piece;
    return kit::Error();
  });
  if (err) return err;
  return out;
}

// The signature check of an archive, before anything is extracted.
kit::Error CheckArchiveSignature(zip_t* z, const std::vector<Entry>& entries, std::string_view public_key_pem) {
  // Both point into `entries`, which must not change while they are in use.
  const Entry* list = nullptr;
  const Entry* sig = nullptr;
  for (const Entry& e : entries) {
    if (e.dir || e.link) continue;
    // `safe` is the whole path, so a file of this name in a subdirectory does not match.
    if (e.safe == kChecksumList) list = &e;
    if (e.safe == kChecksumSignature) sig = &e;
  }
  if (list == nullptr || sig == nullptr) return kit::Errorf("unsigned package: {} is missing", kChecksumSignature);
  kit::Result<std::string> list_text = ReadEntryText(z, *list);
  if (!list_text) return list_text.error();
  kit::Result<std::string> sig_text = ReadEntryText(z, *sig);
  if (!sig_text) return sig_text.error();
  return CheckSignature(*list_text, *sig_text, public_key_pem);
}

kit::Error WriteEntry(osenv::Env& env, zip_t* z, const Entry& e, const std::string& target, uint64_t* budget) {
  auto [parent, base] = filepath::Split(filepath::Flavor::kPosix, target);
  // An archive need not have entries for its directories, so the parent is made here.
  if (kit::Error err = osenv::CreateDirs(env, parent, 0700); err) return err;
  auto file = env.NewWritableFile(target, osenv::WriteMode::kCreateNew, 0700);
  if (!file) return file.error();
  kit::Error err = CopyEntry(z, e, budget, [&](std::string_view piece) { return (*file)->Append(piece); });
  // The file is closed also after a failed copy, whose error then takes precedence. A partly
  // written file stays in place.
  kit::Error close_err = (*file)->Close();
  return err ? err : close_err;
}

// Reads the checksum list one line at a time (LF or CR LF; the last line
// may lack its end).
class LineReader {
 public:
  // The reader keeps a reference, so the file must outlive it.
  explicit LineReader(osenv::ReadableFile& file) : file_(file) {}

  // The next line into *line: true, or false at the end.
  kit::Result<bool> Next(std::string* line) {
    for (;;) {
      // Starts where the last search ended, so a line that spans several reads is not searched
      // again from its beginning.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kMaxLineBytes) return kit::Errorf("{} line too long", kChecksumList);
        line->assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      scanned_ = buf_.size();
      // The line's end has not arrived yet. Stopping here keeps the buffer bounded when a file has
      // no line ends at all.
      if (buf_.size() > kMaxLineBytes) return kit::Errorf("{} line too long", kChecksumList);
      // What is left after the end of the file is a last line without its newline.
      if (eof_) {
        if (buf_.empty()) return false;
        line->swap(buf_);
        // The swap put the caller's old text into buf_; without clearing, the next call would
        // return it as a line.
        buf_.clear();
        scanned_ = 0;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      char chunk[kBufferSize];
      kit::Result<size_t> n = file_.Read(chunk, sizeof chunk);
      if (!n) return n.error();
      // Zero bytes mean the end of the file. The loop goes round once more to hand out what the
      // buffer still holds.
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  osenv::ReadableFile& file_;
  std::string buf_;
  // The number of leading bytes of buf_ known to hold no newline; it returns to 0 whenever a line
  // is taken off the front.
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Needs at least 64 characters, as it indexes without checking; Verify passes exactly 64. Either
// case is accepted: "aF" gives 10 << 4 | 15 = 175.
kit::Result<std::array<uint8_t, 32>> DecodeDigest(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return kit::Errorf("invalid hexadecimal digit in {} entry", kChecksumList);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// Groups of digits joined by single dots: "1" and "1.20.3" pass, while "", "v1" and "1." do not.
bool ValidVersion(std::string_view version) {
  static const std::regex kVersion("^[0-9]+(\\.[0-9]+)*$");
  return std::regex_match(version.begin(), version.end(), kVersion);
}

// The template must hold the placeholder exactly once; the second search starts behind the first
// match. As a valid version has just digits and dots, inserting it cannot add a slash, query or
// fragment to the address.
kit::Result<std::string> PackageURL(std::string_view url_template, std::string_view version) {
  constexpr std::string_view kPlaceholder = "{version}";
  size_t at = url_template.find(kPlaceholder);
  if (!ValidVersion(version) || at == std::string_view::npos ||
      url_template.find(kPlaceholder, at + kPlaceholder.size()) != std::string_view::npos) {
    return kit::Error::New("invalid package version or URL template");
  }
  std::string url(url_template);
  url.replace(at, kPlaceholder.size(), version);
  // The finished address is checked, not the template.
  if (kit::Error err = ValidateURL(url); err) return err;
  return url;
}

kit::Error ValidateURL(std::string_view url) {
  static const kit::Error& kNotHttps =
      kit::Sentinel("package address must be an absolute HTTPS URL without credentials or fragment");
  // Refused before parsing, so that the verdict does not depend on how the parser treats
  // backslashes, quotes or white space.
  if (url.find_first_of("\\\"\r\n\t ") != std::string_view::npos) return kNotHttps;
  kit::Result<url_parse::Url> u = url_parse::Parse(url);
  if (!u || u->scheme != "https" || u->user || url.find('#') != std::string_view::npos) return kNotHttps;
  std::string_view host = u->host;
  std::string_view port = url_parse::Port(host);
  // Cuts from the last colon on: "h:443" has 5 characters with the colon at 1, so 4 are removed
  // and "h" stays. The ends_with test covers "h:", whose port is empty. A bare ":443" leaves no
  // host and is refused below.
  if (!port.empty() || host.ends_with(':')) host.remove_suffix(host.size() - host.rfind(':'));
  if (host.empty()) return kNotHttps;
  return {};
}

// Takes either separator and returns the path with backslashes: "bin/a.exe" gives "bin\a.exe".
// Absolute paths, "..", drive letters (through the colon) and a trailing slash are refused.
kit::Result<std::string> PackagePath(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.empty() || slashed[0] == '/') return kit::Errorf("unsafe package path {}", kit::Quote(slashed));
  std::string_view rest = slashed;
  for (;;) {
    size_t slash = rest.find('/');
    // In the last round `slash` is npos, and substr then takes all that remains.
    std::string_view component = rest.substr(0, slash);
    if (Unsafe(component)) return kit::Errorf("unsafe package path {}", kit::Quote(slashed));
    if (Reserved(component)) return kit::Errorf("reserved Windows package path {}", kit::Quote(slashed));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return filepath::FromSlash(filepath::Flavor::kWindows, slashed);
}

namespace {

kit::Error Walk(osenv::Env& env, const std::string& dir, const std::string& rel, const FileFn& fn) {
  kit::Result<std::vector<osenv::DirEntry>> entries = env.ListDir(dir);
  if (!entries) return entries.error();
  // Sorting makes the order, and so the first error reported, independent of how the file system
  // lists a directory.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const osenv::DirEntry& e : *entries) {
    std::string full = dir + "/" + e.name;
    std::string entry_rel = rel.empty() ? e.name : rel + "\\" + e.name;
    // Lstat looks at the entry itself; following a link would hide it from the next check.
    kit::Result<osenv::FileInfo> info = env.Lstat(full);
    if (!info) return info.error();
    if (info->type == osenv::FileType::kSymlink) return kit::Errorf("linked package entry: {}", full);
    // Directories are not passed to `fn`, so an empty one goes unnoticed.
    if (info->IsDir()) {
      if (kit::Error err = Walk(env, full, entry_rel, fn); err) return err;
      continue;
    }
    // The relative path includes the directories above the file, so their names are judged here as
    // well.
    kit::Result<std::string> safe = PackagePath(entry_rel);
    if (!safe) return safe.error();
    if (kit::Error err = fn(full, *safe); err) return err;
  }
  return {};
}

}  // namespace

kit::Error EachFile(osenv::Env& env, const std::string& root, const FileFn& fn) { return Walk(env, root, "", fn); }

kit::Error CheckSignature(std::string_view data, std::string_view signature, std::string_view public_key_pem) {
  // The BIO reads the caller's memory in place, so the key text must stay valid while `bio` is in
  // use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return kit::Error::New("package public key is not a PEM public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest is fixed to SHA-256, so the key must be of a type that signs one, such as RSA or
  // EC.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return kit::Error::New("package signature check could not start");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Compared with 1 because EVP_DigestVerify can also return a negative value on error, which a
  // plain truth test would take for a match.
  if (ok != 1) return kit::Errorf("package signature does not match {}", kChecksumList);
  return {};
}

// Two passes over the entries: the first judges all names, the second writes. When a later entry
// fails, files already written stay in `dir`.
kit::Error Extract(osenv::Env& env, const std::string& zip_path, const std::string& dir,
                   std::string_view public_key_pem, const PackageLimits& limits) {
  int code = 0;
  ZipPtr z(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!z) {
    // Without an archive handle there is none to ask for the error, so it is built from the code
    // zip_open stored.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    kit::Error e = ZipError(&err, "open " + zip_path);
    zip_error_fini(&err);
    return e;
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    kit::Result<Entry> e = ReadEntry(z.get(), static_cast<zip_uint64_t>(i));
    if (!e) return e.error();
    // Compared in lower case, "A.dll" and "a.dll" clash, as do a file "bin" and a directory
    // "bin/", whose slash is already gone.
    if (e->link || !seen.insert(Lower(e->safe)).second) {
      return kit::Errorf("duplicate or linked ZIP entry: {}", e->stored);
    }
    entries.push_back(std::move(*e));
  }
  if (!public_key_pem.empty()) {
    if (kit::Error err = CheckArchiveSignature(z.get(), entries, public_key_pem); err) return err;
  }
  // One budget for the whole archive: the limit applies to the sum of the files, not to each.
  uint64_t budget = limits.max_extracted_bytes;
  for (const Entry& e : entries) {
    // `safe` has backslashes, which are turned back into slashes to build the target path.
    std::string target = dir + "/" + filepath::Clean(filepath::Flavor::kPosix, [&] {
                           std::string s = e.safe;
                           std::replace(s.begin(), s.end(), '\\', '/');
                           return s;
                         }());
    kit::Error err = e.dir ? osenv::CreateDirs(env, target, 0700) : WriteEntry(env, z.get(), e, target, &budget);
    if (err) return err;
  }
  return {};
}

// Refuses links and directories before opening, then hashes in pieces, so memory use does not grow
// with the file.
kit::Result<std::array<uint8_t, 32>> FileSum(osenv::Env& env, const std::string& path) {
  kit::Result<osenv::FileInfo> info = env.Lstat(path);
  if (!info) return info.error();
  if (!info->IsRegular()) return kit::Errorf("not a regular package file: {}", path);
  auto file = env.NewReadableFile(path);
  if (!file) return file.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return kit::Error::New("SHA-256 could not start");
  }
  std::vector<char> buf(kBufferSize);
  for (;;) {
    kit::Result<size_t> n = (*file)->Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

kit::Result<Verified> Verify(osenv::Env& env, const std::string& dir, std::string_view version,
                             std::string_view public_key_pem) {
  if (!ValidVersion(version)) return kit::Error::New("invalid package version");
  // The walk comes first: a link or a refused name ends the check before any file is hashed.
  std::vector<std::string> walked;
  kit::Error err = EachFile(env, dir, [&](const std::string&, const std::string& rel) {
    walked.push_back(rel);
    return kit::Error();
  });
  if (err) return err;
  const std::string list_path = dir + "/" + std::string(kChecksumList);
  Verified verified;
  if (!public_key_pem.empty()) {
    kit::Result<std::string> list = osenv::ReadFileToString(env, list_path);
    if (!list) return list.error();
    kit::Result<std::string> sig = osenv::ReadFileToString(env, dir + "/" + std::string(kChecksumSignature));
    if (!sig) return kit::Errorf("unsigned package: {}", sig.error().Message());
    if (kit::Error e = CheckSignature(*list, *sig, public_key_pem); e) return e;
    verified.signature_checked = true;
  }
  auto file = env.NewReadableFile(list_path);
  if (!file) return file.error();
  LineReader lines(**file);
  std::set<std::string> checked;
  std::string line;
  for (;;) {
    kit::Result<bool> more = lines.Next(&line);
    if (!more) return more.error();
    if (!*more) break;
    // A line is 64 hexadecimal digits, two spaces and a path of at least one character: 64 + 2 + 1
    // = 67. An empty line is refused too.
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0) {
      return kit::Errorf("invalid {} entry", kChecksumList);
    }
    kit::Result<std::array<uint8_t, 32>> want = DecodeDigest(std::string_view(line).substr(0, 64));
    if (!want) return want.error();
    kit::Result<std::string> safe = PackagePath(std::string_view(line).substr(66));
    if (!safe) return safe.error();
    std::string key = Lower(*safe);
    // The list can vouch neither for itself nor for its signature, and a path that differs just in
    // case counts as a repeat.
    if (checked.contains(key) || key == Lower(kChecksumList) || key == Lower(kChecksumSignature)) {
      return kit::Error::New("duplicate checksum path");
    }
    std::string rel = *safe;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    kit::Result<std::array<uint8_t, 32>> got = FileSum(env, dir + "/" + rel);
    if (!got) return got.error();
    // Both sides are rendered anew from bytes, so upper-case digits in the list still match.
    if (Hex(*got) != Hex(*want)) return kit::Errorf("checksum mismatch: {}", *safe);
    // Added after the comparison, so `checked` holds just the paths whose content matched.
    checked.insert(std::move(key));
  }
  for (const std::string& rel : walked) {
    // The two exempt names must match exactly. A variant in other case is not skipped, and as it
    // cannot be listed either, the package is refused.
    if (rel == kChecksumList || rel == kChecksumSignature) continue;
    if (!checked.contains(Lower(rel))) return kit::Errorf("unchecked package file: {}", rel);
  }
  // Tests `checked` rather than the directory, so a required file must be listed with a matching
  // checksum.
  for (std::string_view required : kRequiredFiles) {
    if (!checked.contains(Lower(required))) return kit::Errorf("missing verified package file: {}", required);
  }
  return verified;
}

}  // namespace installer
