/*
 * Builds the paths and texts of field problems and turns a collection of them into error values. A
 * problem keeps its context, nested path and field name apart and joins them only when a text is
 * asked for, so a collection can still move it under another record after it was made. The live
 * problems are shared pointers that get rewritten in place, while the error values are built from
 * clones and finished texts.
 */
#include "nubivo-sdk/request/params.h"

#include <fmt/format.h>

namespace request {

// An empty part is left out together with its dot: "Top", "b.a" and "K" give "Top.b.a.K", while
// "K" alone stays "K".
std::string ErrInvalidParam::Field() const {
  std::string path;
  if (!context_.empty()) path += context_ + ".";
  if (!nested_context_.empty()) path += nested_context_ + ".";
  return path + field_;
}

std::string ErrInvalidParam::Message() const { return fmt::format("{}, {}.", msg_, Field()); }

std::string ErrInvalidParam::String() const { return fmt::format("{}: {}", code_, Message()); }

// Prepends because nested records are collected from the inside out: adding "a" and then "b" gives
// "b.a".
void ErrInvalidParam::AddNestedContext(std::string_view ctx) {
  if (nested_context_.empty()) nested_context_ = std::string(ctx);
  else nested_context_ = fmt::format("{}.{}", ctx, nested_context_);
}

ErrParamRequired::ErrParamRequired(std::string field)
    : ErrInvalidParam("ParamRequiredError", std::move(field), "missing required field") {}

ErrParamMinLen::ErrParamMinLen(std::string field, int min)
    : ErrInvalidParam("ParamMinLenError", std::move(field), fmt::format("minimum field size of {}", min)), min_(min) {}

// The value is formatted into the message when the problem is made: a limit of 4 and "abcde" give
// "maximum size of 4, abcde".
ErrParamMaxLen::ErrParamMaxLen(std::string field, int max, std::string_view value)
    : ErrInvalidParam("ParamMaxLenError", std::move(field), fmt::format("maximum size of {}, {}", max, value)),
      max_(max) {}

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field) {
  return std::make_shared<ErrParamRequired>(std::move(field));
}
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int min) {
  return std::make_shared<ErrParamMinLen>(std::move(field), min);
}
std::shared_ptr<ErrParamMaxLen> NewErrParamMaxLen(std::string field, int max, std::string_view value) {
  return std::make_shared<ErrParamMaxLen>(std::move(field), max, value);
}

// `err` must not be null. The object itself is changed, so a caller that kept the pointer sees the
// new context too.
void ErrInvalidParams::Add(std::shared_ptr<ErrInvalidParam> err) {
  err->SetContext(Context);
  errs_.push_back(std::move(err));
}

// The outer context replaces the nested record's own name, and `nested_context` stands in for it:
// "Key" of "Tag" becomes "AssumeRoleInput.Tags[0].Key". The problem objects are shared, not
// cloned, so the new path also shows through `nested`.
void ErrInvalidParams::AddNested(std::string_view nested_context, const ErrInvalidParams& nested) {
  for (const auto& err : nested.errs_) {
    err->SetContext(Context);
    err->AddNestedContext(nested_context);
    errs_.push_back(err);
  }
}

std::string ErrInvalidParams::Message() const { return fmt::format("{} validation error(s) found.", errs_.size()); }

std::string ErrInvalidParams::String() const {
  std::string text = fmt::format("{}: {}\n", Code(), Message());
  for (const auto& err : errs_) text += fmt::format("- {}\n", err->Message());
  return text;
}

std::vector<kit::Error> ErrInvalidParams::OrigErrs() const {
  std::vector<kit::Error> out;
  out.reserve(errs_.size());
  // Clones, so that a later change of context on the live problems cannot reach errors already
  // handed out. Clone is virtual and keeps the derived type.
  for (const auto& err : errs_) out.push_back(nubivoerr::FromError(err->Clone()));
  return out;
}

kit::Error ErrInvalidParams::OrigErr() const { return nubivoerr::NewBatchError(Code(), Message(), OrigErrs()); }

namespace {

// A snapshot of a collection as an SDK error.
class Snapshot final : public nubivoerr::BatchedErrors {
 public:
  Snapshot(std::string code, std::string message, std::string text, std::vector<kit::Error> errs)
      : code_(std::move(code)), message_(std::move(message)), text_(std::move(text)), errs_(std::move(errs)) {}
  std::string Code() const override { return code_; }
  std::string Message() const override { return message_; }
  std::string String() const override { return text_; }
  // Returns a plain batch error built from the stored parts, as the collection's own OrigErr does.
  kit::Error OrigErr() const override { return nubivoerr::NewBatchError(code_, message_, errs_); }
  std::vector<kit::Error> OrigErrs() const override { return errs_; }

 private:
  std::string code_, message_, text_;
  std::vector<kit::Error> errs_;
};

}  // namespace

kit::Error ErrInvalidParams::AsError() const {
  if (errs_.empty()) return {};
  auto errs = OrigErrs();
  // The texts are rendered now, which fixes them. `errs` is copied into the snapshot rather than
  // moved because FromError needs the same clones as well.
  return nubivoerr::FromError(std::make_shared<const Snapshot>(Code(), Message(), String(), errs), errs);
}

}  // namespace request
