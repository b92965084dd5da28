/*
 * Parses command-line arguments into typed values and prints the matching help text. A typed
 * registration method goes through AddTyped and Var to Register, which stores the value object and
 * indexes it by flag name. Parse then calls ParseOne until it reports that no flag is left,
 * handing each text to the value's Set, which converts it and stores it only on success. Failures
 * in ParseOne go through Failf, which prints the message and the usage before the error travels
 * back to the caller. Flags must be registered before Parse, since an unknown name is an error.
 */
#include "kit/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "kit/fatal.h"
#include "kit/quote.h"

namespace kit {
namespace {

// Holds the parsed value for the subclasses below. The reference from value() points at v_ itself,
// so a caller who keeps it sees later changes. A subclass's Set must therefore assign v_ last,
// after every check has passed.
template <class T>
class TypedValue : public FlagValue {
 public:
  explicit TypedValue(T def) : v_(std::move(def)) {}
  const T& value() const { return v_; }

 protected:
  T v_;
};

class BoolValue final : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return v_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    Result<bool> b = ParseBool(text);
    if (!b) return b.error();
    v_ = *b;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
};

class IntValue final : public TypedValue<int64_t> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return std::to_string(v_); }
  Error Set(std::string_view text) override {
    // The sign is taken off first and the magnitude parsed as unsigned, so that a sign may stand
    // before a hex prefix: "-0x10" gives -16. A second sign fails, as from_chars accepts none for
    // an unsigned type.
    std::string_view digits = text;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" stays decimal, where parsing stops at the x and gives a parse error.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // Checked before the range: from_chars moves p past all digits even on overflow, so a huge
    // number with trailing letters is a parse error, not a range error.
    if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
      return Errorf("parse error");
    }
    // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1
    // otherwise.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || u > limit) return Errorf("value out of range");
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value: with u = 2^63,
    // 0 - u is 2^63 again, which converts to INT64_MIN.
    v_ = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return {};
  }
};

class UintValue final : public TypedValue<uint64_t> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return std::to_string(v_); }
  Error Set(std::string_view text) override {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    uint64_t u = 0;
    // No sign is accepted here, so "-1" is a parse error instead of wrapping to a large number.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u, base);
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
      return Errorf("parse error");
    }
    if (ec == std::errc::result_out_of_range) return Errorf("value out of range");
    v_ = u;
    return {};
  }
};

class FloatValue final : public TypedValue<double> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return fmt::format("{}", v_); }
  Error Set(std::string_view text) override {
    std::string s(text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The end must match the string's full size, which rejects trailing text and also an embedded
    // null character.
    if (s.empty() || end != s.c_str() + s.size()) return Errorf("parse error");
    if (errno == ERANGE) return Errorf("value out of range");
    v_ = d;
    return {};
  }
};

class StringValue final : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return v_; }
  Error Set(std::string_view text) override {
    v_ = std::string(text);
    return {};
  }
};

class DurationValue final : public TypedValue<Duration> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return FormatDuration(v_); }
  Error Set(std::string_view text) override {
    Result<Duration> d = ParseDuration(text);
    if (!d) return Errorf("parse error");
    v_ = *d;
    return {};
  }
};

template <class V, class T>
const T& AddTyped(FlagSet& fs, std::string name, T def, std::string usage) {
  return fs.Var(std::make_unique<V>(std::move(def)), std::move(name), std::move(usage))->value();
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Errorf("parse bool {} fail: invalid syntax", Quote(text));
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  // Output() is looked up when the printer runs, so a stream set later by SetOutput is used.
  // Capturing this is sound because the set cannot be copied.
  usage_ = [this] {
    Output() << "Usage of " << name_ << ":\n";
    PrintDefaults();
  };
}

const bool& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return AddTyped<BoolValue>(*this, std::move(name), def, std::move(usage));
}
const int64_t& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return AddTyped<IntValue>(*this, std::move(name), def, std::move(usage));
}
const uint64_t& FlagSet::Uint(std::string name, uint64_t def, std::string usage) {
  return AddTyped<UintValue>(*this, std::move(name), def, std::move(usage));
}
const double& FlagSet::Float(std::string name, double def, std::string usage) {
  return AddTyped<FloatValue>(*this, std::move(name), def, std::move(usage));
}
const std::string& FlagSet::String(std::string name, std::string def, std::string usage) {
  return AddTyped<StringValue>(*this, std::move(name), std::move(def), std::move(usage));
}
const Duration& FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  return AddTyped<DurationValue>(*this, std::move(name), def, std::move(usage));
}

void FlagSet::Register(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  if (flags_.count(name) != 0) Fatal(fmt::format("{} flag redefined: {}", name_, name));
  // The default text and raw pointer are taken before value is moved from. Moving the unique_ptr
  // into values_ leaves the object where it is, so the pointer stays good.
  Flag f{name, std::move(usage), value->String(), value.get()};
  values_.push_back(std::move(value));
  flags_.emplace(std::move(name), std::move(f));
}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : flags_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Names enter actual_ only from keys of flags_, and no flag is removed, so find succeeds.
  for (const auto& name : actual_) fn(flags_.find(name)->second);
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("no such flag -{}", name);
  // The value's own error is returned as it is and nothing is printed, unlike in Parse. A flag
  // whose text was refused is not marked as given.
  if (Error err = it->second.value->Set(text); err) return err;
  actual_.insert(it->first);
  return {};
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A one-letter flag has its help on the same line, a longer one on the next. Line breaks
    // inside the help text get the same indent.
    line += name.size() <= 1 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f.def_value.empty() && f.def_value != "false" && f.def_value != "0" && f.def_value != "0s") {
      line += fmt::format(" (default {})", f.def_value);
    }
    out << line << '\n';
  }
}

// Returns the error it printed, so that ParseOne can report and return in one statement.
Error FlagSet::Failf(Error err) {
  Output() << err.Message() << '\n';
  if (usage_) usage_();
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (;;) {
    Result<bool> more = ParseOne(args, &i);
    if (!more) return more.error();
    if (!*more) break;
  }
  // Reached only on success: after an error Args() keeps its earlier content, while flags parsed
  // before the error keep their new values.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i) {
  if (*i >= args.size()) return false;
  const std::string& s = args[*i];
  // A lone "-" counts as an ordinary argument and stays in Args(), whereas "--" is consumed below.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++*i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failf(Errorf("bad flag syntax: {}", s));
  ++*i;
  std::optional<std::string> value;
  // Splits at the first '=', so "-s=a=b" gives s the text "a=b". "-s=" yields an empty value,
  // which is distinct from no value at all.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return ErrHelp;
    }
    return Failf(Errorf("flag provided but not defined: -{}", name));
  }
  FlagValue* v = it->second.value;
  // A switch does not look at the next argument: "-on false" turns on on, and "false" then ends
  // the flags.
  if (v->IsBoolFlag()) {
    if (Error err = v->Set(value.value_or("true")); err) {
      return Failf(Errorf("invalid boolean value {} for -{}: {}", Quote(*value), name, err.Message()));
    }
    actual_.insert(it->first);
    return true;
  }
  if (!value) {
    if (*i >= args.size()) return Failf(Errorf("flag needs an argument: -{}", name));
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    value = args[*i];
    ++*i;
  }
  if (Error err = v->Set(*value); err) {
    return Failf(Errorf("invalid value {} for flag -{}: {}", Quote(*value), name, err.Message()));
  }
  actual_.insert(it->first);
  return true;
}

}  // namespace kit
