/*
 * Builds SDK errors and carries them inside kit::Error values. The New functions make a BaseError
 * or RequestError and put it in a Rep, which links the causes for kit::Is and kit::As; the As
 * functions go the other way and cast the Rep's content back to the wanted interface. Causes are
 * therefore held twice, in the SDK object for OrigErr and the text, and in the Rep for searching,
 * and both must be given the same list.
 */
#include "nubivo-sdk/nubivoerr/nubivoerr.h"

#include <memory>

namespace nubivoerr {

namespace {

// Carries an SDK error inside a kit::Error. The first cause is the rep's
// cause and the others are joined, so kit::Is and kit::As search them all.
class Rep final : public kit::ErrorRep {
 public:
  Rep(std::shared_ptr<const Error> sdk, const std::vector<kit::Error>& causes) : sdk_(std::move(sdk)) {
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i == 0) cause_ = causes[i].shared_rep();
      else joined_.push_back(causes[i].shared_rep());
    }
  }
  // Printing the kit::Error gives the full SDK text, not just the message part.
  std::string Message() const override { return sdk_->String(); }
  const Error* sdk() const { return sdk_.get(); }

 private:
  std::shared_ptr<const Error> sdk_;
};

kit::Error Wrap(std::shared_ptr<const Error> sdk, const std::vector<kit::Error>& causes) {
  return kit::Error::FromRep(std::make_shared<const Rep>(std::move(sdk), causes));
}

// The text of several causes, one per line.
kit::Error ErrorList(const std::vector<kit::Error>& errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += "\n";
    text += errs[i].Message();
  }
  return kit::Error::New(std::move(text));
}

// Declared ahead because BaseError::OrigErr calls it, while its body needs the complete BaseError.
kit::Error MakeBase(std::string code, std::string message, std::vector<kit::Error> errs, bool batch);

class BaseError final : public BatchedErrors {
 public:
  BaseError(std::string code, std::string message, std::vector<kit::Error> errs, bool batch)
      : code_(std::move(code)), message_(std::move(message)), errs_(std::move(errs)), batch_(batch) {}
  // Made by NewBatchError (rather than New).
  bool batch() const { return batch_; }
  std::string Code() const override { return code_; }
  std::string Message() const override { return message_; }
  std::vector<kit::Error> OrigErrs() const override { return errs_; }
  // Folds several causes into one error. If the first is an SDK error, it lends its code and
  // message and the others become its causes: causes A, B and C give a batch with A's code over B
  // and C. Otherwise all of them go under the general code "BatchedErrors".
  kit::Error OrigErr() const override {
    if (errs_.empty()) return {};
    if (errs_.size() == 1) return errs_[0];
    std::vector<kit::Error> rest(errs_.begin() + 1, errs_.end());
    if (const Error* first = AsError(errs_[0])) {
      return MakeBase(first->Code(), first->Message(), rest, true);
    }
    return MakeBase("BatchedErrors", "multiple errors occurred", errs_, true);
  }
  std::string String() const override {
    // Causes "x" and "y" under code "C" and message "m" give "C: m\ncaused by: x\ny".
    return SprintError(code_, message_, "", errs_.empty() ? kit::Error() : ErrorList(errs_));
  }

 private:
  std::string code_, message_;
  std::vector<kit::Error> errs_;
  bool batch_;
};

kit::Error MakeBase(std::string code, std::string message, std::vector<kit::Error> errs, bool batch) {
  // Empty errors go first, so the object and the Rep get the same list and an empty one is not
  // counted as a cause.
  std::erase_if(errs, [](const kit::Error& e) { return !e; });
  // errs is copied here, not moved, because Wrap still needs it.
  auto sdk = std::make_shared<const BaseError>(std::move(code), std::move(message), errs, batch);
  return Wrap(std::move(sdk), errs);
}

// Adds status and request id to an SDK error and passes the code, message and cause through from
// it. wrapped_ must hold an SDK error, as sdk() is used without a null check; NewRequestFailure
// sees to that before it constructs one.
class RequestError final : public RequestFailure {
 public:
  RequestError(kit::Error wrapped, int status, std::string request_id, bool simple)
      : wrapped_(std::move(wrapped)), status_(status), request_id_(std::move(request_id)), simple_(simple) {}
  std::string Code() const override { return sdk()->Code(); }
  std::string Message() const override { return sdk()->Message(); }
  kit::Error OrigErr() const override { return sdk()->OrigErr(); }
  std::string RequestID() const override { return request_id_; }
  int StatusCode() const override { return status_; }
  std::vector<kit::Error> OrigErrs() const override {
    // A batch keeps all its causes; any other error gives its one cause,
    // which may be none.
    const auto* base = dynamic_cast<const BaseError*>(sdk());
    if (base && base->batch()) return base->OrigErrs();
    return {sdk()->OrigErr()};
  }
  std::string String() const override {
    if (simple_) return Code();
    return SprintError(Code(), Message(), fmt::format("status code: {}, request id: {}", status_, request_id_),
                       OrigErr());
  }
  const kit::Error& wrapped() const { return wrapped_; }

 private:
  // The pointer stays valid because wrapped_ keeps its Rep alive.
  const Error* sdk() const { return AsError(wrapped_); }
  kit::Error wrapped_;
  int status_;
  std::string request_id_;
  bool simple_;
};

}  // namespace

std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const kit::Error& cause) {
  std::string text = fmt::format("{}: {}", code, message);
  if (!extra.empty()) text = fmt::format("{}\n\t{}", text, extra);
  if (cause) text = fmt::format("{}\ncaused by: {}", text, cause.Message());
  return text;
}

kit::Error New(std::string code, std::string message, kit::Error cause) {
  std::vector<kit::Error> errs;
  if (cause) errs.push_back(std::move(cause));
  return MakeBase(std::move(code), std::move(message), std::move(errs), false);
}

kit::Error NewBatchError(std::string code, std::string message, std::vector<kit::Error> errs) {
  return MakeBase(std::move(code), std::move(message), std::move(errs), true);
}

kit::Error NewRequestFailure(kit::Error err, int status_code, std::string request_id, bool simple) {
  // A plain error is converted first, keeping its text as the message but not the error itself as
  // a cause.
  if (!AsError(err)) err = New("UnknownError", err.Message());
  auto sdk = std::make_shared<const RequestError>(err, status_code, std::move(request_id), simple);
  // The wrapped error is also the cause in the Rep, so kit::Is and kit::As can reach it and its
  // own causes.
  return Wrap(std::move(sdk), {err});
}

kit::Error FromError(std::shared_ptr<const Error> sdk, const std::vector<kit::Error>& causes) {
  return Wrap(std::move(sdk), causes);
}

// The pointer belongs to the Rep, so use it only while an error value holding that Rep exists.
const Error* AsError(const kit::Error& err) {
  const auto* rep = dynamic_cast<const Rep*>(err.rep());
  return rep ? rep->sdk() : nullptr;
}

std::string CodeOf(const kit::Error& err) {
  const Error* e = AsError(err);
  return e ? e->Code() : "";
}

std::string MessageOf(const kit::Error& err) {
  const Error* e = AsError(err);
  return e ? e->Message() : err.Message();
}

// A request failure around a batch gives nullptr here, since RequestError is not a BatchedErrors;
// its causes come from RequestFailure::OrigErrs. The cast must be dynamic because Error is a
// virtual base, and it passes a null from AsError through.
const BatchedErrors* AsBatched(const kit::Error& err) { return dynamic_cast<const BatchedErrors*>(AsError(err)); }

const RequestFailure* AsRequestFailure(const kit::Error& err) {
  return dynamic_cast<const RequestFailure*>(AsError(err));
}

}  // namespace nubivoerr
