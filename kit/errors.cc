/*
 * Creates sentinel errors that last until the process ends, and merges several errors into one
 * representation whose members stay reachable through joined_.
 */
#include "kit/errors.h"

namespace kit {

const Error& Sentinel(std::string message) {
  // Leaked on purpose; see the header.
  return *new Error(Error::New(std::move(message)));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<const Error*> set;
  for (const auto& e : errs) {
    if (e) set.push_back(&e);
  }
  if (set.empty()) return Error();
  if (set.size() == 1) return *set[0];
  std::string text;
  auto rep = std::make_shared<ErrorRep>();
  for (const Error* e : set) {
    if (!text.empty()) text += '\n';
    text += e->Message();
    // Shares ownership of the member, so the result does not depend on errs staying alive.
    rep->joined_.push_back(e->shared_rep());
  }
  rep->message_ = std::move(text);
  return Error::FromRep(std::move(rep));
}

}  // namespace kit
