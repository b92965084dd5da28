// Problems with the fields of an operation's input record. An input record
// checks itself (Validator) and collects every problem into one
// ErrInvalidParams, whose error value lists them one per line:
//   InvalidParameter: 2 validation error(s) found.
//   - missing required field, DecryptInput.CiphertextBlob.
//   - minimum field size of 1, DecryptInput.Options.KeyId.
// A field's path is the collection's context, the nested records between
// (outer first) and the field name, joined by dots.
//
// Not safe for concurrent use; the error values made from a collection are
// snapshots and immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"

namespace request {

// Input records that validate themselves.
class Validator {
 public:
  virtual ~Validator() = default;
  // Empty when the record is valid.
  virtual kit::Error Validate() const = 0;
};

// One field problem.
class ErrInvalidParam : public nubivoerr::Error {
 public:
  ErrInvalidParam(std::string code, std::string field, std::string msg)
      : code_(std::move(code)), field_(std::move(field)), msg_(std::move(msg)) {}

  std::string Code() const override { return code_; }
  // The path: context, nested context and field name, dot-separated.
  std::string Field() const;
  // "<msg>, <path>."
  std::string Message() const override;
  kit::Error OrigErr() const override { return {}; }
  // "<code>: <message>"
  std::string String() const override;

  // Replaces the name of the record that holds the field.
  void SetContext(std::string ctx) { context_ = std::move(ctx); }
  // Puts an outer record in front of the nested path.
  void AddNestedContext(std::string_view ctx);

  virtual std::shared_ptr<ErrInvalidParam> Clone() const { return std::make_shared<ErrInvalidParam>(*this); }

 private:
  std::string context_, nested_context_;
  std::string code_, field_, msg_;
};

class ErrParamRequired : public ErrInvalidParam {
 public:
  explicit ErrParamRequired(std::string field);
  std::shared_ptr<ErrInvalidParam> Clone() const override { return std::make_shared<ErrParamRequired>(*this); }
};

class ErrParamMinLen : public ErrInvalidParam {
 public:
  ErrParamMinLen(std::string field, int min);
  int MinLen() const { return min_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override { return std::make_shared<ErrParamMinLen>(*this); }

 private:
  int min_;
};

class ErrParamMaxLen : public ErrInvalidParam {
 public:
  ErrParamMaxLen(std::string field, int max, std::string_view value);
  int MaxLen() const { return max_; }
  std::shared_ptr<ErrInvalidParam> Clone() const override { return std::make_shared<ErrParamMaxLen>(*this); }

 private:
  int max_;
};

std::shared_ptr<ErrParamRequired> NewErrParamRequired(std::string field);
std::shared_ptr<ErrParamMinLen> NewErrParamMinLen(std::string field, int min);
std::shared_ptr<ErrParamMaxLen> NewErrParamMaxLen(std::string field, int max, std::string_view value);

// The problems of one validation.
class ErrInvalidParams {
 public:
  ErrInvalidParams() = default;
  explicit ErrInvalidParams(std::string context) : Context(std::move(context)) {}

  // The name of the record being validated.
  std::string Context;

  // Takes the problem into this collection's context and appends it.
  void Add(std::shared_ptr<ErrInvalidParam> err);
  // Appends the problems of `nested` (a field's own record) under the path
  // `nested_context`.
  void AddNested(std::string_view nested_context, const ErrInvalidParams& nested);

  size_t Len() const { return errs_.size(); }
  const std::vector<std::shared_ptr<ErrInvalidParam>>& errs() const { return errs_; }

  std::string Code() const { return "InvalidParameter"; }
  // "<n> validation error(s) found."
  std::string Message() const;
  // The summary line and one "- <message>" line per problem, each ending
  // with a line feed.
  std::string String() const;
  // A batch error of the same code and message over all problems.
  kit::Error OrigErr() const;
  // The problems as error values, in order.
  std::vector<kit::Error> OrigErrs() const;

  // The collection as an error value (its text is String()); empty when
  // there is no problem, so Validate can return it directly.
  kit::Error AsError() const;

 private:
  std::vector<std::shared_ptr<ErrInvalidParam>> errs_;
};

}  // namespace request
