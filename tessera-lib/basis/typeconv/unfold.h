// The unfolder: builds a value of a described C++ type from structure
// events.
//
// An Unfolder is pointed at a target (SetTarget) and then receives the
// events of exactly one value. Objects fill records by their fields'
// `struct` tags (fields the object does not name keep their values; members
// the record has no field for are skipped), maps with text keys and
// brisa::Value targets; arrays fill lists, fixed arrays and brisa::Value;
// numbers fill any integer or floating field they fit (a number that does
// not fit is an error, never cut); nil empties pointers and resets other
// fields to their default. A type can have its own value unfolder registered
// (time fields are filled so).
//
// Internally the unfolder keeps a stack of ValueUnfolders, one per value
// being built; each event goes to the top one, which may finish its value,
// or hand the event on to a new unfolder for a nested value.
//
// Not thread-safe; the converter pool gives each conversion its own. The
// target must stay alive until ClearTarget or the next SetTarget.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "basis/typeconv/visitor.h"
#include "brisa/describe.h"
#include "kit/result.h"

namespace typeconv {

// The standard refusals of a value unfolder.
inline constexpr std::string_view kErrUnexpectedBool = "unexpected bool value received";
inline constexpr std::string_view kErrUnexpectedString = "unexpected string value received";
inline constexpr std::string_view kErrUnexpectedNil = "unexpected nil value received";
inline constexpr std::string_view kErrUnexpectedNumber = "unexpected number value received";
inline constexpr std::string_view kErrUnexpectedObjectStart = "unexpected object start";
inline constexpr std::string_view kErrUnexpectedObjectClose = "unexpected object close";
inline constexpr std::string_view kErrExpectedKey = "expected object key";
inline constexpr std::string_view kErrUnexpectedArrayStart = "unexpected array start";
inline constexpr std::string_view kErrUnexpectedArrayClose = "unexpected array close";

class Unfolder;

// What a value unfolder may ask of the unfolder while it handles an event.
class UnfoldContext {
 public:
  // The value is complete: this unfolder is dropped after the event.
  virtual void Done() = 0;
  // The event starts a nested value: `child` is put on top and gets the same
  // event.
  virtual void Push(std::unique_ptr<class ValueUnfolder> child) = 0;
  // The event is the start of this value in another form: `next` takes this
  // unfolder's place and gets the same event.
  virtual void Replace(std::unique_ptr<class ValueUnfolder> next) = 0;
  // An unfolder for a value of type t at p (a registered one, or the one the
  // kind calls for).
  virtual kit::Result<std::unique_ptr<class ValueUnfolder>> For(const brisa::rt::TypeRecord* t, void* p) = 0;

 protected:
  ~UnfoldContext() = default;
};

// Builds one value. Each operation is one event; the defaults refuse it with
// the standard errors (a key and a string both as kErrUnexpectedString, a
// number as kErrUnexpectedNumber, array starts and ends as the array
// errors).
class ValueUnfolder {
 public:
  virtual ~ValueUnfolder() = default;

  virtual kit::Error OnObjectStart(UnfoldContext& ctx, int64_t len, BaseType base);
  virtual kit::Error OnObjectFinished(UnfoldContext& ctx);
  virtual kit::Error OnKey(UnfoldContext& ctx, std::string_view key);
  virtual kit::Error OnArrayStart(UnfoldContext& ctx, int64_t len, BaseType base);
  virtual kit::Error OnArrayFinished(UnfoldContext& ctx);
  virtual kit::Error OnNil(UnfoldContext& ctx);
  virtual kit::Error OnBool(UnfoldContext& ctx, bool v);
  virtual kit::Error OnString(UnfoldContext& ctx, std::string_view v);
  virtual kit::Error OnInt(UnfoldContext& ctx, int64_t v);
  virtual kit::Error OnUint(UnfoldContext& ctx, uint64_t v);
  virtual kit::Error OnFloat(UnfoldContext& ctx, double v);
};

class Unfolder final : public Visitor, private UnfoldContext {
 public:
  // Makes the value unfolder for a field of the registered type at `p`.
  using Factory = std::function<std::unique_ptr<ValueUnfolder>(void* p)>;

  Unfolder() = default;
  Unfolder(const Unfolder&) = delete;
  Unfolder& operator=(const Unfolder&) = delete;

  void Register(const brisa::rt::TypeRecord* t, Factory f) { factories_[t] = std::move(f); }

  // Points the unfolder at the value of type `t` at `p`. Fails for types
  // that cannot be built from events.
  kit::Error SetTarget(const brisa::rt::TypeRecord* t, void* p);
  void ClearTarget() { stack_.clear(); }
  // Whether the target's value has been completely received.
  bool Complete() const { return started_ && stack_.empty(); }

  kit::Error OnObjectStart(int64_t len, BaseType base) override;
  kit::Error OnObjectFinished() override;
  kit::Error OnKey(std::string_view key) override;
  kit::Error OnArrayStart(int64_t len, BaseType base) override;
  kit::Error OnArrayFinished() override;
  kit::Error OnNil() override;
  kit::Error OnBool(bool v) override;
  kit::Error OnString(std::string_view v) override;
  kit::Error OnInt(int64_t v) override;
  kit::Error OnUint(uint64_t v) override;
  kit::Error OnFloat(double v) override;

 private:
  enum class Action { kNone, kDone, kPush, kReplace };

  template <class Fn>
  kit::Error Dispatch(Fn&& fn);

  void Done() override { action_ = Action::kDone; }
  void Push(std::unique_ptr<ValueUnfolder> child) override;
  void Replace(std::unique_ptr<ValueUnfolder> next) override;
  kit::Result<std::unique_ptr<ValueUnfolder>> For(const brisa::rt::TypeRecord* t, void* p) override;

  std::unordered_map<const brisa::rt::TypeRecord*, Factory> factories_;
  std::vector<std::unique_ptr<ValueUnfolder>> stack_;
  Action action_ = Action::kNone;
  std::unique_ptr<ValueUnfolder> pending_;
  bool started_ = false;
};

}  // namespace typeconv
