// What the processor chains built from one build of a rule's processor
// configuration share.
//
// A rule's chain is built once per harvester, that is once per opened file.
// A value that costs a remote call or a long computation to make (the data
// key of "kms_encrypt", say) is made by the first factory that asks for it
// and reused by the chains that later harvesters make from the same build:
//
//   auto client = share->Get<Client>(key, [&]() -> kit::Result<std::shared_ptr<const Client>> { ... });
//
// Pre-handling gives every build of a rule's processor configuration a share
// of its own (Config::HandledProcessorsShare), so a new or changed rule
// makes its values anew. A value lives as long as the configurations of
// its build and the chains that took it: in memory only, never
// process-wide.
//
// Values are keyed by their type and a text the caller chooses. A failed
// make is handed to the callers that waited for it and then forgotten, so
// the next ask makes again. Safe from any thread; a caller that asks while
// another makes the same value blocks until that make ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "kit/result.h"

namespace model {

class ChainShare {
 public:
  ChainShare() = default;
  ChainShare(const ChainShare&) = delete;
  ChainShare& operator=(const ChainShare&) = delete;

  // The value of type T under `key`: the one made before, else the result
  // of `make` (a callable returning kit::Result<std::shared_ptr<const T>>).
  // `make` runs without the share's lock held; a null value it returns is
  // the failure "no value made".
  template <class T, class Make>
  kit::Result<std::shared_ptr<const T>> Get(std::string_view key, Make&& make) {
    auto got = GetErased(typeid(T), key, [&]() -> Erased {
      kit::Result<std::shared_ptr<const T>> made = make();
      if (!made) return made.error();
      return std::shared_ptr<const void>(std::move(*made));
    });
    if (!got) return got.error();
    return std::static_pointer_cast<const T>(std::move(*got));
  }

  // How many makes ran, failed ones included.
  int64_t makes() const;

 private:
  using Erased = kit::Result<std::shared_ptr<const void>>;
  struct Slot {
    bool making = false;
    std::shared_ptr<const void> value;  // null until made
    uint64_t round = 0;                 // counts the makes that ended, so waiters see theirs
    kit::Error failed;                  // the error of the last make, for its waiters
  };

  Erased GetErased(std::type_index type, std::string_view key, const std::function<Erased()>& make);

  mutable std::mutex mu_;
  std::condition_variable made_;
  std::map<std::pair<std::type_index, std::string>, Slot> slots_;  // guarded by mu_
  int64_t makes_ = 0;                                              // guarded by mu_
};

}  // namespace model
