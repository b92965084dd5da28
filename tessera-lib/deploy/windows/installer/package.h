// Packages of the installer: their addresses, their download, their
// extraction and their verification.
//
// A package is never run or installed as found. It is staged in a fresh
// directory (downloaded as a ZIP file and extracted, or copied) and only the
// staged copy is checked and used: every name is a safe relative path of
// the Windows rules (so a package stays portable), nothing is a link, every
// file is listed once with its SHA-256 digest in the package's "SHA256SUMS",
// the list names every required file, and the programs report the expected
// version. With a public key configured, "SHA256SUMS.sig" beside the list
// must hold a valid signature over the list's exact bytes, checked before
// anything is extracted.
//
// Plain functions without shared state; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/duration.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace installer {

inline constexpr std::string_view kChecksumList = "SHA256SUMS";
inline constexpr std::string_view kChecksumSignature = "SHA256SUMS.sig";

// The files every package must list and verify, in the order checked.
inline constexpr std::array<std::string_view, 5> kRequiredFiles = {"tessera_installer.exe", "tessera.exe",
                                                                   "tesserad.exe", "cfgsmith.exe", "PCRE-LICENSE.txt"};
// The programs whose --version is checked, in the order run.
inline constexpr std::array<std::string_view, 3> kVersionPrograms = {"tessera.exe", "tesserad.exe",
                                                                     "tessera_installer.exe"};

// Printed by a run that checked no signature.
inline constexpr std::string_view kNoSignatureNote =
    "no package signature was checked: no package public key is configured";

// Bounds on what one package may occupy.
struct PackageLimits {
  uint64_t max_download_bytes = uint64_t{1} << 30;   // the ZIP file
  uint64_t max_extracted_bytes = uint64_t{4} << 30;  // all its files, uncompressed
};

// The environment variable naming a PEM file of certificate authorities
// that downloads trust instead of the system's store (a private mirror, the
// tests' server).
inline constexpr const char* kPackageCAFileEnv = "TESSERA_PACKAGE_CA_FILE";

// Whether `version` is dot-separated groups of digits ("2.4.6").
bool ValidVersion(std::string_view version);

// The address of a package: the template's one "{version}" replaced by the
// version, then checked by ValidateURL.
kit::Result<std::string> PackageURL(std::string_view url_template, std::string_view version);

// Accepts an absolute HTTPS address with a host, without user information,
// fragment, back slash, double quote, CR, LF, tab or space.
kit::Error ValidateURL(std::string_view url);

// Fetches the package from the first address that serves it into `target`
// (created with owner read and write). Every address is checked by
// ValidateURL before anything is fetched. One connection serves every
// attempt: a plain GET, 300 s at most, redirects refused, HTTPS_PROXY and
// NO_PROXY of the environment honoured, the body bounded by
// limits.max_download_bytes and streamed to `target` through a fixed
// buffer of 64 KiB (the body never sits in memory whole). A failed
// attempt's file is removed before the next address is tried.
kit::Error Download(osenv::Env& env, const std::vector<std::string>& urls, const std::string& target,
                    const PackageLimits& limits = {});

// A name of a package entry or file as a safe relative path with back
// slashes, or "unsafe package path %q" / "reserved Windows package path %q".
kit::Result<std::string> PackagePath(std::string_view name);

// Walks the tree under `root` depth first, entries in byte order, links not
// followed: a link fails ("linked package entry: <path>"), directories are
// passed over, and every other entry whose relative path passes
// PackagePath goes to `fn` (full path, relative path with back slashes).
using FileFn = std::function<kit::Error(const std::string& full, const std::string& rel)>;
kit::Error EachFile(osenv::Env& env, const std::string& root, const FileFn& fn);

// Checks `signature` over `data` with the PEM public key `public_key_pem`
// (SHA-256 digest-verify).
kit::Error CheckSignature(std::string_view data, std::string_view signature, std::string_view public_key_pem);

// Unpacks the ZIP file into `dir` (existing, empty). When `public_key_pem`
// is not empty, the archive's SHA256SUMS.sig must verify over its
// SHA256SUMS before anything is written. The total of the entries' data is
// bounded by `limits`. Files written before a failure stay; the caller
// removes the staging directory.
kit::Error Extract(osenv::Env& env, const std::string& zip_path, const std::string& dir,
                   std::string_view public_key_pem, const PackageLimits& limits = {});

// SHA-256 of the regular file at `path` ("not a regular package file: %s"
// for anything else).
kit::Result<std::array<uint8_t, 32>> FileSum(osenv::Env& env, const std::string& path);

// What Verify established.
struct Verified {
  bool signature_checked = false;
};

// Verifies the staged package in `dir` against its checksum list (and, with
// a key, its signature) for `version`.
kit::Result<Verified> Verify(osenv::Env& env, const std::string& dir, std::string_view version,
                             std::string_view public_key_pem);

// A program run to its end: its argument vector (the program first), extra
// environment entries beside the process's own, whether its standard error
// joins its output, its time limit and the most of its output kept.
struct ProgramCall {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool capture_errors = false;
  kit::Duration limit = std::chrono::seconds(30);
  size_t max_output = 64 * 1024;
};
struct ProgramRun {
  uint32_t status = 0;  // exit status, or 128 and the signal
  std::string output;
};
// Runs the program with empty input in a process group of its own, killed
// with the group at the limit ("<program> did not end within N ms").
kit::Result<ProgramRun> RunProgram(const ProgramCall& call);

// Runs each version-reporting program of the package in `dir` with
// "--version" (empty input, errors discarded, killed with its process group
// after `limit`) and requires its output, white space trimmed, to be
// "tessera-<version>".
kit::Error VerifyVersions(const std::string& dir, std::string_view version,
                          kit::Duration limit = std::chrono::seconds(30));

}  // namespace installer
