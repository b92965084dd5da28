// The library's process-wide flag set and its four extra value types.
//
// Every package of the library registers its flags on CommandLine() when
// the library starts (startup::Init) and reads them afterwards through the
// value objects registration returned; a flag keeps its default unless the
// command line or a test sets it.
//
//   ArrayString  a list of texts: "a,b" or -f=a -f=b; items may be quoted
//                ('a,b' or "a\"b") or bracketed ({x,y} stays one item)
//   ArrayBool    a switch list: "true,,0" is true, false, false
//   Bytes        a byte count with an optional suffix (KB, MB, GB, TB
//                decimal; KiB, MiB, GiB, TiB binary)
//   Password     a secret, given as text or read from file://path or an
//                http(s) address and re-read at most every 2 seconds; its
//                text form is always "secret"
//
// Thread safety: registration and Set belong to start-up; afterwards values
// are read without locks. Password::Get is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/flags.h"
#include "lib/fscore/fscore.h"
#include "kit/shared_cell.h"

namespace flagutil {

// The library's flag set, created on first use.
kit::FlagSet& CommandLine();

class ArrayString final : public kit::FlagValue {
 public:
  std::string String() const override;
  kit::Error Set(std::string_view text) override;
  // The value at `i`; past the end, the only value of a one-item list, else
  // the empty text.
  std::string GetOptionalArg(size_t i) const;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

class ArrayBool final : public kit::FlagValue {
 public:
  std::string String() const override;
  kit::Error Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  bool GetOptionalArg(size_t i) const;
  const std::vector<bool>& values() const { return values_; }

 private:
  std::vector<bool> values_;
};

class Bytes final : public kit::FlagValue {
 public:
  explicit Bytes(int64_t n) : n_(n), value_string_(std::to_string(n)) {}
  std::string String() const override { return value_string_; }
  kit::Error Set(std::string_view text) override;
  int64_t IntN() const { return n_; }

 private:
  int64_t n_;
  std::string value_string_;
};

class Password final : public kit::FlagValue {
 public:
  // `src` says where sources are read from; the default is the process's.
  explicit Password(std::string flag_name, fscore::Source src = fscore::DefaultSource());
  std::string String() const override { return "secret"; }
  kit::Error Set(std::string_view text) override;
  const std::string& Name() const { return flag_name_; }
  // The current secret, re-read from its source first when due.
  std::string Get();

 private:
  void MaybeReread();

  std::string flag_name_;
  fscore::Source src_;
  std::string source_path_;
  std::atomic<uint64_t> next_refresh_{0};
  kit::SharedCell<const std::string> value_;
};

// Constructors: register a value on `fs` with the help text extended as the
// type's help says, and return it (owned by `fs`).
ArrayString* NewArrayString(kit::FlagSet& fs, std::string name, std::string description);
ArrayBool* NewArrayBool(kit::FlagSet& fs, std::string name, std::string description);
Bytes* NewBytes(kit::FlagSet& fs, std::string name, int64_t def, std::string description);
Password* NewPassword(kit::FlagSet& fs, std::string name, std::string description);

// The items of an array flag's text (exposed for tests).
std::vector<std::string> ParseArrayValues(std::string_view s);

}  // namespace flagutil
