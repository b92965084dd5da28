// The request pipeline's handler lists. Each phase of a call (validate,
// build, sign, send, check the answer, decode, retry, complete) is one
// ordered list of named handlers; clients assemble the lists by name and
// every request runs its own copy. Handlers report only through the
// request's fields (its Error above all).
//
// A list is a plain value: copying it copies its entries. Nothing here is
// safe for concurrent use on one list.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace request {

class Request;

using HandlerFn = std::function<void(Request&)>;

// The name of handlers added without one.
inline constexpr std::string_view kAnonymousHandler = "__anonymous";

struct NamedHandler {
  std::string Name;
  HandlerFn Fn;
};

struct HandlerListRunItem {
  size_t Index = 0;
  const NamedHandler* Handler = nullptr;
  request::Request* Request = nullptr;
};

class HandlerList {
 public:
  // Called after each handler of a run; false stops the run.
  std::function<bool(const HandlerListRunItem&)> AfterEachFn;

  size_t Len() const { return list_.size(); }
  // Removes every entry; the after-each function stays.
  void Clear() { list_.clear(); }

  void PushBack(HandlerFn fn);
  // Appends, also when the name is already present.
  void PushBackNamed(NamedHandler h);
  void PushFront(HandlerFn fn);
  // Inserts before the first entry, also when the name is already present.
  void PushFrontNamed(NamedHandler h);

  // Removes every entry named like `h` (its function is not compared).
  void Remove(const NamedHandler& h) { RemoveByName(h.Name); }
  void RemoveByName(std::string_view name);

  // In every entry named like `h`, replaces the function; the name stays.
  // False when no entry has the name.
  bool SwapNamed(const NamedHandler& h);
  // Replaces every entry named `name` by `h` (name and function). False
  // when no entry has the name.
  bool Swap(std::string_view name, const NamedHandler& h);
  // SwapNamed, or PushBackNamed when no entry has the name.
  void SetBackNamed(NamedHandler h);
  // SwapNamed, or PushFrontNamed when no entry has the name.
  void SetFrontNamed(NamedHandler h);

  // Runs the entries as they are when the run starts (handlers added
  // during the run do not run in it), in order, calling AfterEachFn after
  // each.
  void Run(Request& r) const;

  // An independent list with the same entries and after-each function.
  HandlerList Copy() const;

  const std::vector<NamedHandler>& list() const { return list_; }

 private:
  void Reserve();
  std::vector<NamedHandler> list_;
};

// Continues a run exactly while the request has no Error.
bool HandlerListStopOnError(const HandlerListRunItem& item);

// The request's handler lists, in their running order.
struct Handlers {
  HandlerList Validate;          // once per request, before building
  HandlerList Build;             // once per request: query, body, headers
  HandlerList Sign;              // every attempt
  HandlerList Send;              // every attempt: the HTTP exchange
  HandlerList ValidateResponse;  // after UnmarshalMeta: the answer's status
  HandlerList Unmarshal;         // a good answer into Data
  HandlerList UnmarshalStream;   // carried and copied, never run
  HandlerList UnmarshalMeta;     // after Send: the answer's metadata
  HandlerList UnmarshalError;    // the service's error answer
  HandlerList Retry;             // after a failed attempt
  HandlerList AfterRetry;        // retry decision, delay and counting
  HandlerList CompleteAttempt;   // end of every attempt
  HandlerList Complete;          // end of the call

  Handlers Copy() const;
  void Clear();
  bool IsEmpty() const;
};

// A handler that appends "name/version" (with extras: "name/version/(a; b)")
// to the request's User-Agent header.
HandlerFn MakeAddToUserAgentHandler(std::string_view name, std::string_view version,
                                    const std::vector<std::string>& extras = {});

}  // namespace request
