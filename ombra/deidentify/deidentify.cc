#include "ombra/deidentify/deidentify.h"

#include <atomic>

#include <fmt/format.h>

#include <utility>

#include "kit/stdlog.h"
#include "kit/unicode.h"

namespace ombradeidentify {

namespace {

std::atomic<int64_t>& MaskErrorCounter() {
  static std::atomic<int64_t> errors{0};
  return errors;
}

std::shared_ptr<const io::MaskParams> Row(int64_t left, int64_t right, std::u32string_view skipped) {
  auto p = std::make_shared<io::MaskParams>();
  p->LeftSkip = left;
  p->RightSkip = right;
  if (!skipped.empty()) p->SkippedRunes.emplace(skipped.begin(), skipped.end());
  return p;
}

// The byte index of the first byte of `value` that is one of `bytes`;
// npos when none.
size_t FirstOf(std::string_view value, std::string_view bytes) { return value.find_first_of(bytes); }

// value[0, cut] kept as it is, the rest masked by MaskGeneral, forced.
std::string KeepThenMask(std::string_view value, size_t cut, int64_t left, int64_t right, SkippedSet skipped,
                         std::string_view mask) {
  std::string out(value.substr(0, cut + 1));
  out += Masker::MaskGeneral(value.substr(cut + 1), left, right, true, skipped, mask);
  return out;
}

}  // namespace

const std::shared_ptr<const MaskParamsConf>& BuiltinMaskParams() {
  static const auto* const conf =
      new std::shared_ptr<const MaskParamsConf>(std::make_shared<MaskParamsConf>(MaskParamsConf{
          {"real_name", Row(1, 0, U"")},
          {"telephone", Row(0, 4, U"()-+ .")},
          {"mobile", Row(3, 2, U"()-+ .")},
          {"bank_account", Row(0, 4, U"- ")},
          {"email", Row(1, 0, U"@")},
          {"china_id", Row(1, 1, U"")},
          {"hk_mo_exit_entry_permit", Row(2, 2, U"")},
          {"passport", Row(2, 2, U"")},
          {"china_service_member_id", Row(2, 2, U"")},
          {"session", Row(6, 6, U"")},
          {"date_of_birth", Row(0, 0, U"-/ :,")},
          {"mac_addr", Row(0, 0, U"-:")},
      }));
  return *conf;
}

kit::Error CheckMaskStr(std::string_view mask) {
  const std::u32string runes = kit::DecodeUtf8(mask);
  if (runes.empty()) return kit::Error::New("mask should not be empty");
  if (runes.size() > 1) return kit::Errorf("mask should not a single rune but {} is provided", mask);
  return {};
}

kit::Result<std::shared_ptr<Masker>> NewMasker(std::string_view mask) {
  if (kit::Error err = CheckMaskStr(mask)) return err;
  return std::make_shared<Masker>(std::string(mask), kit::DecodeUtf8(mask)[0], BuiltinMaskParams());
}

std::string Masker::MaskGeneral(std::string_view value, int64_t left, int64_t right, bool forced, SkippedSet skipped,
                                std::string_view mask) {
  const std::u32string mask_runes = kit::DecodeUtf8(mask);
  std::u32string runes = kit::DecodeUtf8(value);
  if (runes.empty()) return "";
  // A mask without a code point (not reachable through Deidentify) leaves
  // the characters as they are.
  const char32_t mask_rune = mask_runes.empty() ? 0 : mask_runes[0];
  auto counted = [&](char32_t r) { return skipped == nullptr || !skipped->contains(r); };
  int64_t count = 0;
  for (char32_t r : runes) count += counted(r) ? 1 : 0;
  const bool short_value = count < left + right;
  if (short_value && !forced) return std::string(value);
  int64_t n = 0;
  for (char32_t& r : runes) {
    if (!counted(r)) continue;
    const bool masked = short_value || (n >= left && n < count - right);
    if (masked && !mask_runes.empty()) r = mask_rune;
    ++n;
  }
  return kit::EncodeUtf8(runes);
}

std::string Masker::MaskMobile(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                               std::string_view mask) {
  const size_t cut = FirstOf(value, ") -.");
  if (cut == std::string_view::npos || cut > value.size() / 2) {
    return MaskGeneral(value, left, right, false, skipped, mask);
  }
  return KeepThenMask(value, cut, left, right, skipped, mask);
}

std::string Masker::MaskTelephone(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                  std::string_view mask) {
  const size_t half = value.size() / 2;
  const size_t paren = value.rfind(')');
  if (paren != std::string_view::npos && paren <= half) {
    return KeepThenMask(value, paren, left, right, skipped, mask);
  }
  const size_t cut = FirstOf(value, "- .");
  if (cut == std::string_view::npos || cut > half) return MaskGeneral(value, left, right, false, skipped, mask);
  return KeepThenMask(value, cut, left, right, skipped, mask);
}

std::string Masker::MaskRealName(std::string_view value, int64_t left, int64_t right, SkippedSet skipped,
                                 std::string_view mask) {
  if (value.empty()) return "";
  if (value.find(' ') == std::string_view::npos) return MaskGeneral(value, left, right, false, skipped, mask);
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t sp = value.find(' ', from);
    const std::string_view part = value.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
    out += MaskGeneral(part, left, right, false, skipped, mask);
    if (sp == std::string_view::npos) break;
    out += ' ';
    from = sp + 1;
  }
  return out;
}

std::string Masker::Mask(std::string_view value, std::string_view sensitive_type, int64_t left, int64_t right,
                         SkippedSet skipped, std::string_view mask) const {
  if (sensitive_type == "mobile") return MaskMobile(value, left, right, skipped, mask);
  if (sensitive_type == "session") return MaskGeneral(value, left, right, true, skipped, mask);
  if (sensitive_type == "password") {
    std::string out;
    for (int i = 0; i < 10; ++i) out += mask;
    return out;
  }
  if (sensitive_type == "real_name") return MaskRealName(value, left, right, skipped, mask);
  if (sensitive_type == "telephone") return MaskTelephone(value, left, right, skipped, mask);
  return MaskGeneral(value, left, right, false, skipped, mask);
}

std::string MaskWhole(std::string_view value) {
  MaskErrorCounter().fetch_add(1, std::memory_order_relaxed);
  return std::string(value.size(), '*');
}

int64_t MaskErrors() { return MaskErrorCounter().load(std::memory_order_relaxed); }

std::string Masker::Deidentify(std::string_view value, std::string_view sensitive_type,
                               const std::vector<io::CallOption>& options) const {
  const io::CallCtx ctx = io::NewCallCtx(options);
  const io::MaskParams* row = nullptr;
  if (auto it = maskParamsConf_->find(std::string(sensitive_type)); it != maskParamsConf_->end()) {
    row = it->second.get();
  }
  const io::MaskParams zeros;
  const io::MaskParams* params = row != nullptr ? row : &zeros;
  if (ctx.DeidentifySpec && ctx.DeidentifySpec->MaskParams) params = ctx.DeidentifySpec->MaskParams.get();

  SkippedSet skipped = nullptr;
  if (params->SkippedRunes) {
    skipped = &*params->SkippedRunes;
  } else if (row != nullptr && row->SkippedRunes) {
    skipped = &*row->SkippedRunes;
  }

  const std::string_view mask = params->MaskStr.empty() ? std::string_view(maskStr_) : params->MaskStr;
  if (kit::Error err = CheckMaskStr(mask)) {
    kit::StdLogPrint(fmt::format("failed to deidentify, err: {}", err));
    return MaskWhole(value);
  }

  std::string out = Mask(value, sensitive_type, params->LeftSkip, params->RightSkip, skipped, mask);
  if (out.size() >= value.size()) return out;
  const size_t first = out.find(mask);
  if (first == std::string::npos) {
    // The short result may still hold some of the value: neither it nor
    // the value is logged.
    kit::StdLogPrint(fmt::format("mask {} missing from deidentified value", mask));
    return MaskWhole(value);
  }
  // Whole masks directly behind the first one until the result is as long
  // as the value; a mask of several bytes may overshoot by less than a mask.
  const size_t shortfall = value.size() - out.size();
  const size_t copies = (shortfall + mask.size() - 1) / mask.size();
  std::string padding;
  padding.reserve(copies * mask.size());
  for (size_t i = 0; i < copies; ++i) padding += mask;
  out.insert(first + mask.size(), padding);
  return out;
}

std::string Masker::Recover(std::string_view value, std::string_view /*sensitive_type*/,
                            const std::vector<io::CallOption>& /*options*/) const {
  return std::string(value);
}

std::string OmbraDeidentifier::Deidentify(std::string_view value, std::string_view sensitive_type,
                                          const std::vector<io::CallOption>& options) const {
  const io::CallCtx ctx = io::NewCallCtx(options);
  std::string_view mode = "mask";
  if (ctx.DeidentifySpec && !ctx.DeidentifySpec->Mode.empty()) mode = ctx.DeidentifySpec->Mode;
  if (mode == "mask") return masker_->Deidentify(value, sensitive_type, options);
  kit::StdLogPrint("failed to deidentify: unknown deidentify mode");
  return MaskWhole(value);
}

std::string OmbraDeidentifier::Recover(std::string_view value, std::string_view /*sensitive_type*/,
                                       const std::vector<io::CallOption>& /*options*/) const {
  return std::string(value);
}

std::shared_ptr<OmbraDeidentifier> DefaultDeidentifier() {
  auto masker = NewMasker("*");
  return std::make_shared<OmbraDeidentifier>(std::move(*masker));
}

}  // namespace ombradeidentify
