/*
 * Holds requests in a vector under one mutex and checks each push against a count and a byte
 * budget. Take charges what it removes to both, so pushes stay limited until SetRoom states the
 * budget afresh; SetRoom also drops the channel slot, so ListenOnChannel must follow it before
 * each wait on the channel.
 */
#include "pipeline/ctx/hand_off.h"

#include <utility>

namespace ctx {
namespace {

int64_t Bytes(const message::ProducerRequest& req) { return req.PbLogGroupWrapper ? req.PbLogGroupWrapper->Size() : 0; }
int64_t Records(const message::ProducerRequest& req) {
  return req.PbLogGroupWrapper ? req.PbLogGroupWrapper->Num() : 0;
}

}  // namespace

HandOff::HandOff() : bell_(kit::MakeChan<kit::Unit>(1)) {}

bool HandOff::TryPush(message::ProducerRequest& req) {
  bool ring;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With room 3 and the channel slot kept, the third push finds 2 + 1 taken and is refused.
    const int64_t taken = static_cast<int64_t>(queue_.size()) + (listening_ ? 1 : 0);
    if (closed_ || taken >= room_ || queued_bytes_ >= byte_room_) return false;
    // Numbered and measured before the move below; a refused request uses up no number.
    req.Ticket = next_ticket_++;
    queued_bytes_ += Bytes(req);
    queued_records_ += Records(req);
    queue_.push_back(std::move(req));
    ring = RingLocked();
  }
  // Once rung, the bell is not rung again before the loop takes the queue:
  // it takes the later requests with the others then.
  if (ring) (void)bell_.TrySend(kit::Unit{});
  return true;
}

bool HandOff::RingLocked() {
  if (rung_ || queue_.empty()) return false;
  const auto queued = static_cast<int64_t>(queue_.size());
  rung_ = queued >= ring_.Requests || queued_records_ >= ring_.Records || queued_bytes_ >= ring_.Bytes ||
          queued + (listening_ ? 1 : 0) >= room_;
  return rung_;
}

uint64_t HandOff::NextTicket() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_ticket_;
}

void HandOff::SetRoom(int64_t room, int64_t bytes) { SetRoom(room, bytes, RingAt{}); }

void HandOff::SetRoom(int64_t room, int64_t bytes, RingAt ring) {
  bool now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    room_ = room;
    byte_room_ = bytes;
    listening_ = false;
    ring_ = ring;
    now = RingLocked();
  }
  if (now) (void)bell_.TrySend(kit::Unit{});
}

bool HandOff::ListenOnChannel() {
  std::lock_guard<std::mutex> lock(mu_);
  listening_ = !closed_ && static_cast<int64_t>(queue_.size()) < room_;
  return listening_;
}

std::vector<message::ProducerRequest> HandOff::Take(std::vector<message::ProducerRequest> spare) {
  // Cleared before locking, so that destroying old requests holds up no producer.
  spare.clear();
  std::vector<message::ProducerRequest> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.swap(queue_);
  queue_.swap(spare);
  room_ -= static_cast<int64_t>(out.size());
  // Subtracting from kNoByteBound would turn it into a finite bound. A finite room may go
  // negative: 1000 less 1200 queued leaves -200, which refuses every push until SetRoom.
  if (byte_room_ != kNoByteBound) byte_room_ -= queued_bytes_;
  queued_bytes_ = 0;
  queued_records_ = 0;
  rung_ = false;
  return out;
}

std::vector<message::ProducerRequest> HandOff::Close() {
  std::vector<message::ProducerRequest> out;
  std::lock_guard<std::mutex> lock(mu_);
  // Outlasts a later SetRoom: room given after this admits nothing.
  closed_ = true;
  listening_ = false;
  room_ = 0;
  queued_bytes_ = 0;
  queued_records_ = 0;
  out.swap(queue_);
  return out;
}

size_t HandOff::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace ctx
