/*
 * Keeps ordered lists of named handlers and runs them over a request. Request phases are separate
 * lists in Handlers, and whole-set operations walk one table of member pointers. Run works on a
 * snapshot, so handlers may edit the lists while they run.
 */
#include "nubivo-sdk/request/handlers.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nubivo-sdk/request/request.h"

namespace request {

void HandlerList::Reserve() {
  // A list that grows from nothing takes room for a typical phase at once.
  if (list_.capacity() == 0) list_.reserve(5);
}

// Unnamed handlers share one name, so removing or swapping by that name affects all of them.
void HandlerList::PushBack(HandlerFn fn) { PushBackNamed({std::string(kAnonymousHandler), std::move(fn)}); }

void HandlerList::PushBackNamed(NamedHandler h) {
  Reserve();
  list_.push_back(std::move(h));
}

void HandlerList::PushFront(HandlerFn fn) { PushFrontNamed({std::string(kAnonymousHandler), std::move(fn)}); }

void HandlerList::PushFrontNamed(NamedHandler h) {
  Reserve();
  list_.insert(list_.begin(), std::move(h));
}

void HandlerList::RemoveByName(std::string_view name) {
  std::erase_if(list_, [&](const NamedHandler& h) { return h.Name == name; });
}

// Replaces the function of every entry with this name and keeps their positions; false means that
// no entry matched.
bool HandlerList::SwapNamed(const NamedHandler& h) {
  bool swapped = false;
  for (auto& e : list_) {
    if (e.Name == h.Name) {
      e.Fn = h.Fn;
      swapped = true;
    }
  }
  return swapped;
}

// Replaces the whole entry, name included, so it can afterwards be found only under the name of h.
bool HandlerList::Swap(std::string_view name, const NamedHandler& h) {
  bool swapped = false;
  for (auto& e : list_) {
    if (e.Name == name) {
      e = h;
      swapped = true;
    }
  }
  return swapped;
}

void HandlerList::SetBackNamed(NamedHandler h) {
  // Moving h is fine here because SwapNamed only copies from it, and the push happens only when
  // nothing matched.
  if (!SwapNamed(h)) PushBackNamed(std::move(h));
}

void HandlerList::SetFrontNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushFrontNamed(std::move(h));
}

void HandlerList::Run(Request& r) const {
  // A handler may edit this very list; the run keeps to the entries it
  // started with.
  const std::vector<NamedHandler> entries = list_;
  // Copied for the same reason as the entries: a handler may change the hook during the run.
  const auto after_each = AfterEachFn;
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry without a function is skipped, but the hook below still sees it and may end the run
    // by returning false.
    if (entries[i].Fn) entries[i].Fn(r);
    if (after_each && !after_each(HandlerListRunItem{i, &entries[i], &r})) return;
  }
}

HandlerList HandlerList::Copy() const {
  HandlerList out;
  out.AfterEachFn = AfterEachFn;
  if (!list_.empty()) {
    out.list_.reserve(list_.size());
    out.list_ = list_;
  }
  return out;
}

// True means carry on, so a list with this hook stops after the first handler that leaves an
// error.
bool HandlerListStopOnError(const HandlerListRunItem& item) { return !item.Request->Error; }

namespace {

// Copy, Clear and IsEmpty see only the lists named here; a new phase left out would be lost from
// copies and survive Clear.
constexpr HandlerList Handlers::*kLists[] = {&Handlers::Validate,
                                             &Handlers::Build,
                                             &Handlers::Sign,
                                             &Handlers::Send,
                                             &Handlers::ValidateResponse,
                                             &Handlers::Unmarshal,
                                             &Handlers::UnmarshalStream,
                                             &Handlers::UnmarshalMeta,
                                             &Handlers::UnmarshalError,
                                             &Handlers::Retry,
                                             &Handlers::AfterRetry,
                                             &Handlers::CompleteAttempt,
                                             &Handlers::Complete};

}  // namespace

Handlers Handlers::Copy() const {
  Handlers out;
  for (auto list : kLists) out.*list = (this->*list).Copy();
  return out;
}

void Handlers::Clear() {
  for (auto list : kLists) (this->*list).Clear();
}

bool Handlers::IsEmpty() const {
  return std::all_of(std::begin(kLists), std::end(kLists), [&](auto list) { return (this->*list).Len() == 0; });
}

// Name "a", version "1" and extras "x" and "y" give "a/1/(x; y)". The handler holds its own copy
// of the token, so the arguments need not outlive this call.
HandlerFn MakeAddToUserAgentHandler(std::string_view name, std::string_view version,
                                    const std::vector<std::string>& extras) {
  std::string token = fmt::format("{}/{}", name, version);
  if (!extras.empty()) token += fmt::format("/({})", fmt::join(extras, "; "));
  return [token](Request& r) { AddToUserAgent(r, token); };
}

}  // namespace request
