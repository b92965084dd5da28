// A command-line flag set: named, typed flags with help texts.
//
//   kit::FlagSet fs("tessera_installer");
//   const int64_t& n = fs.Int("workers", 4, "number of workers");
//   kit::Error err = fs.Parse(args);
//
// A flag is given as -name=value or --name=value, as -name value (all but
// switches), or as -name alone for a switch (a value whose IsBoolFlag is
// true, which then stands for "true"). Parsing stops at the first argument
// that is not a flag, or after "--"; the rest are Args(). Errors carry the
// usual texts: "flag provided but not defined: -x", "bad flag syntax: ---x",
// "flag needs an argument: -x", "invalid value \"v\" for flag -x: <cause>",
// "invalid boolean value \"v\" for -x: <cause>"; -h and -help, when not
// defined, print the usage text and return ErrHelp.
//
// Each flag's value object is owned by the set; the references and pointers
// that registration returns live as long as the set. The default text of a
// flag is its value's String() at registration. Registering a name twice is
// a program fault.
//
// Registration and parsing belong to start-up, on one thread; afterwards
// values are read without locks. Values that change later guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace kit {

// The value of one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text.
  virtual std::string String() const = 0;
  // Parses and stores a text; on error the value stays as it was.
  virtual Error Set(std::string_view text) = 0;
  // A switch: the flag's name alone means "true".
  virtual bool IsBoolFlag() const { return false; }
};

// One registered flag.
struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;
  FlagValue* value = nullptr;
};

// Returned by Parse after -h or -help printed the usage text.
inline const Error& ErrHelp = Sentinel("flag: help requested");

// The boolean texts every flag accepts: 1, t, T, TRUE, true, True and 0, f,
// F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Typed flags; the returned reference follows the flag's value.
  const bool& Bool(std::string name, bool def, std::string usage);
  const int64_t& Int(std::string name, int64_t def, std::string usage);
  const uint64_t& Uint(std::string name, uint64_t def, std::string usage);
  const double& Float(std::string name, double def, std::string usage);
  const std::string& String(std::string name, std::string def, std::string usage);
  const Duration& DurationFlag(std::string name, Duration def, std::string usage);

  // Registers a value object of any type and returns it.
  template <class V>
  V* Var(std::unique_ptr<V> value, std::string name, std::string usage) {
    V* raw = value.get();
    Register(std::move(value), std::move(name), std::move(usage));
    return raw;
  }

  // Parses the arguments (without the program name).
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a flag by name as the command line would.
  Error Set(std::string_view name, std::string_view text);
  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;
  // Every flag in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The flags that Parse or Set gave a value, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Where the usage text and errors go (standard error by default). The
  // stream must outlive the set.
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const;
  // The printer of the usage text: by default "Usage of <name>:" and
  // PrintDefaults. Wrapping it (taking the previous one) adds text around.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  const std::function<void()>& Usage() const { return usage_; }
  // Every flag with its help text and default, in name order.
  void PrintDefaults() const;

 private:
  void Register(std::unique_ptr<FlagValue> value, std::string name, std::string usage);
  // Parses one flag at args[*i]; false when no flag is left.
  Result<bool> ParseOne(const std::vector<std::string>& args, size_t* i);
  Error Failf(Error err);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace kit
