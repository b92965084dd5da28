// Masking of found sensitive values.
//
// The detection engine hands every found value with its sensitive type to a
// Deidentifier. The one in use (OmbraDeidentifier around a Masker with the
// mask "*") replaces the value's characters by the mask, keeping a few
// leading and trailing characters and the separators that the type names
// (the built-in table of MaskParams, BuiltinMaskParams), and pads the result
// with masks so that it is not shorter in bytes than the value.
//
// Characters are Unicode code points of UTF-8 text; a byte that is not part
// of a valid sequence reads as U+FFFD and is written back as U+FFFD.
//
// When masking goes wrong (a rejected mask, a short result without the
// mask, an unknown mode) the value comes back wholly masked with "*" at its
// byte length, never in clear: the caller asked to hide it. The error is
// counted (MaskErrors) and a line goes to the plain standard-error log
// (kit/stdlog.h, "failed to deidentify, err: ...", "mask ... missing from
// deidentified value"), which never holds the value.
//
// A Masker never changes once made, except through InitMaskParamsConfig,
// which must not run while other threads mask with it; Deidentify may run
// from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brisa/describe.h"
#include "kit/result.h"
#include "ombra/io/call.h"

namespace ombradeidentify {

// Mask parameters by sensitive type.
using MaskParamsConf = std::unordered_map<std::string, std::shared_ptr<const io::MaskParams>>;

// The built-in table, shared by every masker and never changed:
//   type                     left right skipped
//   real_name                  1    0
//   telephone                  0    4   ( ) - + space .
//   mobile                     3    2   ( ) - + space .
//   bank_account               0    4   - space
//   email                      1    0   @
//   china_id                   1    1
//   hk_mo_exit_entry_permit    2    2
//   passport                   2    2
//   china_service_member_id    2    2
//   session                    6    6
//   date_of_birth              0    0   - / space : ,
//   mac_addr                   0    0   - :
// A type without a row is masked wholly.
const std::shared_ptr<const MaskParamsConf>& BuiltinMaskParams();

// A found value of a text: its bytes [Start, End) and its sensitive type.
struct TextValue {
  size_t Start = 0;
  size_t End = 0;
  std::string_view SensitiveType;
};

// Turns a found value into its masked form and back.
class Deidentifier {
 public:
  virtual ~Deidentifier() = default;
  // The masked form of `value`, a value of `sensitive_type`.
  virtual std::string Deidentify(std::string_view value, std::string_view sensitive_type,
                                 const std::vector<io::CallOption>& options) const = 0;
  // The value back from its masked form.
  virtual std::string Recover(std::string_view value, std::string_view sensitive_type,
                              const std::vector<io::CallOption>& options) const = 0;
  // Writes the masked form of the value over its bytes: the first
  // value.size() bytes of Deidentify's result, padded with "*" where it is
  // shorter.
  void DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                         const std::vector<io::CallOption>& options) const {
    DeidentifyInPlace(value, sensitive_type, options, io::NewCallCtx(options));
  }
  // The same, `ctx` being the options applied (io::NewCallCtx(options)):
  // a caller that masks many values of one call applies them once. This
  // form copies Deidentify's result; a de-identifier that can mask where
  // the value stands does so without one.
  virtual void DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                                 const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const;
  // Masks each of `values` (each within `text`, none overlapping another)
  // where it stands, in order, as DeidentifyInPlace does. `*done` counts
  // the values finished, so that a caller that catches a failure knows the
  // value it came from.
  virtual void DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                                     const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                                     size_t* done) const;
};

// A set of code points that are neither counted nor masked; null for none.
using SkippedSet = const std::unordered_set<char32_t>*;

// The ASCII members of a SkippedSet as the masking of ASCII values reads
// them (deidentify.cc).
struct AsciiSkips;

// What masking an ASCII value where it stands reads of its parameters.
struct AsciiRow {
  int64_t left = 0;   // leading counted bytes kept
  int64_t right = 0;  // trailing counted bytes kept
  bool forced = false;
  const AsciiSkips* skips = nullptr;  // never null
  char mask = 0;                      // a byte below 0x80
};

class Masker final : public Deidentifier {
 public:
  // Use NewMasker.
  Masker(std::string mask, char32_t mask_rune, std::shared_ptr<const MaskParamsConf> conf);

  // Replaces the table of mask parameters. Not while other threads mask.
  void InitMaskParamsConfig(std::shared_ptr<const MaskParamsConf> conf);

  // Masks `value` by the parameters of the call's DeidentifySpec, else by
  // the table's row for the type, else wholly; pads the result with masks
  // to the value's byte length. A rejected mask, or a short result without
  // the mask, gives the value wholly masked (MaskWhole).
  std::string Deidentify(std::string_view value, std::string_view sensitive_type,
                         const std::vector<io::CallOption>& options) const override;
  // The value as it is.
  std::string Recover(std::string_view value, std::string_view sensitive_type,
                      const std::vector<io::CallOption>& options) const override;
  using Deidentifier::DeidentifyInPlace;
  // Deidentify's result written over the value; an ASCII value with a
  // one-byte ASCII mask, of any type but "password", "real_name" and
  // "telephone", is masked where it stands.
  void DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                         const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const override;
  void DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                             const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                             size_t* done) const override;

  // Masks by type: "mobile" MaskMobile, "session" MaskGeneral forced,
  // "password" the mask ten times, "real_name" MaskRealName, "telephone"
  // MaskTelephone, any other MaskGeneral not forced.
  std::string Mask(std::string_view value, std::string_view sensitive_type, int64_t left, int64_t right,
                   SkippedSet skipped, std::string_view mask) const;

  // Replaces every counted code point (those not in `skipped`), numbered
  // from 0, whose number n has left <= n < count - right by the mask's first
  // code point. With fewer than left + right counted code points the value
  // comes back unchanged, or, when `forced`, with every counted one masked.
  static std::string MaskGeneral(std::string_view value, int64_t left, int64_t right, bool forced, SkippedSet skipped,
                                 std::string_view mask);
  // A value whose last eleven digits begin with 1 is a mobile number behind
  // whatever prefix stands before them ("+86", "(86) "): the prefix stays
  // and the number is masked by MaskGeneral, forced, separators kept, so
  // 138-1234-5678 and +8613812345678 keep the digits 13812345678 keeps.
  // Any other value keeps a leading part up to its first ")", space, "-"
  // or "." (when that lies in the first half) and masks the rest, forced.
  static std::string MaskMobile(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                std::string_view mask);
  // Keeps an area code up to the last ")" in the first half, else up to the
  // first "-", space or "." in the first half, and masks the rest, forced.
  static std::string MaskTelephone(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                   std::string_view mask);
  // Masks each space-separated word on its own.
  static std::string MaskRealName(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                  std::string_view mask);

  // A copy of `*input` with its tagged fields masked; the input is left as
  // it is. A field's tag `mask:"<type>"` names the sensitive type: text is
  // masked by Mask with the table's row for the type (zeros without one)
  // and "*"; a list or array has each element masked with the same tag; a
  // non-null smart pointer or optional gets a fresh target masked with the
  // same tag (a raw pointer is copied as it is); a record tagged "struct"
  // has its own fields masked by these rules; other kinds, and untagged
  // fields, are copied. T is a described record (brisa/describe.h) or a
  // smart pointer or optional to one, which gets a fresh target too.
  // Errors: "input is nil" (a null input), "input is not struct"; a failure
  // inside is printed as "Recovered in MaskStruct() <failure>" on standard
  // output and returned.
  template <class T>
  kit::Result<T> MaskStruct(const T* input) const {
    if (input == nullptr) return kit::Error::New("input is nil");
    T out{};
    if (kit::Error err = MaskStructInto(brisa::rt::TypeOf<T>(), input, &out)) return err;
    return out;
  }

  const std::string& MaskStr() const { return maskStr_; }
  char32_t MaskRune() const { return maskRune_; }

 private:
  // How Mask treats a type.
  enum class Form : uint8_t { kGeneral, kMobile, kSession, kPassword, kRealName, kTelephone };
  // A sensitive type as masking reads it, resolved when the table is set:
  // its row (null without one), its form, the row's skipped ASCII bytes as
  // MaskAscii reads them, and what Choose gives a call without parameters
  // of its own when its mask is one ASCII byte. The first and last four
  // bytes of a name of 4 to 7 bytes, or eight of a longer one, tell names
  // of one length apart (wholly up to 16 bytes).
  struct TypeMask {
    std::string type;
    const io::MaskParams* row = nullptr;
    Form form = Form::kGeneral;
    std::shared_ptr<const AsciiSkips> skips;  // null: the row skips nothing
    const io::MaskParams* params = nullptr;   // the row, or zeros
    bool ascii_mask = false;                  // its mask (or the masker's) is one ASCII byte
    // An ASCII value of a call without parameters of its own is masked
    // where it stands by the row (MaskByRow), as `ascii` reads it.
    bool by_row = false;
    AsciiRow ascii;
    uint64_t head = 0;
    uint64_t tail = 0;
  };
  // The entry of `sensitive_type`; unnamed_ for a type the table and the
  // forms do not name. LookupRare: for names shorter than 4 bytes or
  // longer than 16.
  const TypeMask& Lookup(std::string_view sensitive_type) const;
  [[gnu::noinline]] const TypeMask& LookupRare(std::string_view sensitive_type) const;
  void Resolve();
  // Masks an ASCII value of a by_row type where it stands; false, with
  // nothing written, for any other value.
  bool MaskByRow(std::span<char> value, const TypeMask& type) const;
  // DeidentifyInPlace of a value of `type`.
  void MaskInPlace(std::span<char> value, const TypeMask& type, std::string_view sensitive_type,
                   const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const;
  // The parameters, skipped code points and mask a call masks a value of
  // `type` with; false, logged, when the mask is rejected.
  bool Choose(const io::CallCtx& ctx, const TypeMask& type, const io::MaskParams** params, SkippedSet* skipped,
              std::string_view* mask) const;
  // The mask of `params`: its own, else the masker's.
  std::string_view MaskOf(const io::MaskParams& params) const {
    return params.MaskStr.empty() ? std::string_view(maskStr_) : std::string_view(params.MaskStr);
  }
  kit::Error MaskStructInto(const brisa::rt::TypeRecord* t, const void* src, void* dst) const;
  kit::Error MaskField(const brisa::rt::TypeRecord* t, const void* src, void* dst, const std::string* tag) const;

  std::string maskStr_;
  char32_t maskRune_;
  std::shared_ptr<const MaskParamsConf> maskParamsConf_;
  std::vector<TypeMask> types_;  // every type of the table and of the forms, by length
  TypeMask unnamed_;             // no row, masked generally
  // Where the types of each length begin in types_, for lengths below 32;
  // the last entry ends those.
  std::array<uint32_t, 33> by_size_{};
};

// The value wholly masked: "*" at every byte; counts one masking error.
std::string MaskWhole(std::string_view value);
// The masking errors since the process started.
int64_t MaskErrors();

// An error when `mask` is not exactly one code point: "mask should not be
// empty", "mask should not a single rune but <mask> is provided".
kit::Error CheckMaskStr(std::string_view mask);

// A masker with `mask` and the built-in table; CheckMaskStr's error for a
// bad mask.
kit::Result<std::shared_ptr<Masker>> NewMasker(std::string_view mask);

// The de-identifier in use: the "mask" mode by its masker.
class OmbraDeidentifier final : public Deidentifier {
 public:
  explicit OmbraDeidentifier(std::shared_ptr<const Masker> masker) : masker_(std::move(masker)) {}

  // The mode is the call's DeidentifySpec Mode, "mask" when absent or
  // empty; "mask" asks the masker, any other mode gives the value wholly
  // masked with "failed to deidentify: unknown deidentify mode" on the
  // standard log.
  std::string Deidentify(std::string_view value, std::string_view sensitive_type,
                         const std::vector<io::CallOption>& options) const override;
  // The value as it is.
  std::string Recover(std::string_view value, std::string_view sensitive_type,
                      const std::vector<io::CallOption>& options) const override;
  using Deidentifier::DeidentifyInPlace;
  // Deidentify's result written over the value, by the masker in place.
  void DeidentifyInPlace(std::span<char> value, std::string_view sensitive_type,
                         const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const override;
  // The same for each value, by the masker in place.
  void DeidentifyEachInPlace(std::span<char> text, std::span<const TextValue> values,
                             const std::vector<io::CallOption>& options, const io::CallCtx& ctx,
                             size_t* done) const override;

 private:
  std::shared_ptr<const Masker> masker_;
};

// An OmbraDeidentifier around a masker with the mask "*".
std::shared_ptr<OmbraDeidentifier> DefaultDeidentifier();

}  // namespace ombradeidentify
