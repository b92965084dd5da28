/*
 * Finds or makes shared values by type and key: under the lock, GetErased returns a stored value,
 * waits for a running make, or claims the slot and makes the value unlocked.
 */
#include "common/model/chain_share.h"

namespace model {

ChainShare::Erased ChainShare::GetErased(std::type_index type, std::string_view key,
                                         const std::function<Erased()>& make) {
  std::unique_lock<std::mutex> lock(mu_);
  // Map nodes stay where they are, so the slot outlives the unlocked make.
  Slot& slot = slots_[{type, std::string(key)}];
  if (slot.value) return slot.value;
  if (slot.making) {
    // Waiting for a changed round, not for making to clear, wakes this caller even if another make
    // has begun meanwhile.
    const uint64_t round = slot.round;
    made_.wait(lock, [&] { return slot.round != round; });
    if (slot.value) return slot.value;
    return slot.failed;
  }
  slot.making = true;
  ++makes_;
  lock.unlock();
  Erased made = make();
  if (made && *made == nullptr) made = kit::Error::New("no value made");
  lock.lock();
  slot.making = false;
  ++slot.round;
  if (made) {
    slot.value = *made;
    slot.failed = {};
  } else {
    slot.failed = made.error();
  }
  made_.notify_all();
  return made;
}

int64_t ChainShare::makes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return makes_;
}

}  // namespace model
