// The queued road from the harvesters to their pipeline's event loop.
//
// A producer puts a request on the queue without waiting for the event loop
// task, which takes everything queued at once when it wakes: many harvesters
// handing on groups, or final states at the close of many files, cost the
// loop one wake, and a harvester does not stall at every hand-on. The
// queue takes a request only while the event loop has room for it in its
// buffer: the loop sets that room (its buffer's size less what it holds,
// none while it holds producers back or does not run), and every request
// queued counts against it. A request the queue refuses goes the waiting
// road instead (ProducerReqCh), which the loop takes from while it has room;
// when it listens there it keeps one slot of the room for that road, so the
// two together never take more than the room.
//
// The queue also has a room in bytes (the groups' Size), which the loop
// sets from what its buffer holds: a harvester that reads faster than the
// outputs send would otherwise queue group after group, each holding its
// records' quota, up to the whole buffer. Once the queue holds that many
// bytes a request goes the waiting road, where the harvester waits for the
// loop to take it, as the buffer empties.
//
// The bell: the loop says when a push must wake it (SetRoom's RingAt). A
// loop that holds nothing is woken by the first request, so that its flush
// timer starts with it; one whose send waits for the flush timer or for an
// output worker takes what gathered then, and is woken before only by a
// push that would make a send due sooner: one that fills the room, or
// reaches the records or bytes at which the loop sends at once. Many
// harvesters handing on small groups between two sends then cost the loop
// no wake each.
//
// Stop: Close refuses every later request and hands back what is queued;
// the loop calls it once it stops and buffers what it gets, so no request
// that the queue took is lost.
//
// Order: requests are taken in the order they were queued, each numbered
// (ProducerRequest::Ticket). A request that goes the waiting road carries
// the number the next queued one would get (NextTicket), and the loop puts
// it after the queued requests numbered below it and before the others: a
// producer's requests reach the buffer in the order it made them, whichever
// road each took.
//
// Thread safety: every method from any task; the loop alone calls SetRoom,
// ListenOnChannel, Take and Close.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "common/message/pipeline_request.h"
#include "kit/chan.h"

namespace ctx {

class HandOff {
 public:
  HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Queues `req` (moved from) and returns true when there is room; returns
  // false, `req` untouched, when there is none or the queue is closed.
  bool TryPush(message::ProducerRequest& req);

  // The number the next queued request gets.
  uint64_t NextTicket() const;

  // Rung (capacity 1) once after each Take, by the push that meets the
  // loop's RingAt or fills the room (with the default RingAt: the push onto
  // an empty queue).
  kit::RecvChan<kit::Unit> Bell() const { return bell_; }

  // Keeps one slot of the room for a request on ProducerReqCh; false, and
  // nothing kept, when the queue holds the whole room already.
  bool ListenOnChannel();
  // No bound on the bytes queued.
  static constexpr int64_t kNoByteBound = std::numeric_limits<int64_t>::max();
  // When a push rings the bell: once the queue holds this many requests,
  // records or bytes (the groups' Num and Size), whichever comes first.
  struct RingAt {
    int64_t Requests = 1;
    int64_t Records = kNoByteBound;
    int64_t Bytes = kNoByteBound;
  };
  // Sets the room the loop has for requests, queued ones included, and
  // gives the slot kept for ProducerReqCh back, both at once. `bytes`: the
  // queue takes requests while the groups it holds have fewer bytes.
  // `ring` (default: the first request): when a push rings; a queue that
  // meets it already rings now.
  void SetRoom(int64_t room, int64_t bytes = kNoByteBound);
  void SetRoom(int64_t room, int64_t bytes, RingAt ring);

  // Everything queued, in order; the room shrinks by its length, the room
  // in bytes by its groups' bytes. The queue goes on in `spare`, emptied:
  // a loop that hands back the list it took last keeps its memory, so that
  // a push allocates nothing once the lists have grown to the room (a
  // request holds a whole file state, and a list of one block per request
  // cost a harvester an allocation with every group, which the loop's
  // thread then freed).
  std::vector<message::ProducerRequest> Take(std::vector<message::ProducerRequest> spare = {});

  // Refuses every later request and returns what is queued.
  std::vector<message::ProducerRequest> Close();

  // Requests queued now (diagnostics and tests).
  size_t Queued() const;

 private:
  mutable std::mutex mu_;
  std::vector<message::ProducerRequest> queue_;  // guarded by mu_
  int64_t room_ = 0;                             // guarded by mu_
  int64_t byte_room_ = kNoByteBound;             // guarded by mu_
  int64_t queued_bytes_ = 0;                     // guarded by mu_
  int64_t queued_records_ = 0;                   // guarded by mu_
  RingAt ring_;                                  // guarded by mu_
  // Whether the bell was rung since the last Take.
  bool rung_ = false;         // guarded by mu_
  bool listening_ = false;    // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  uint64_t next_ticket_ = 0;  // guarded by mu_
  // Whether the queue meets ring_ or fills the room, not rung yet; marks
  // it rung. mu_ held.
  bool RingLocked();
  kit::Chan<kit::Unit> bell_;
};

}  // namespace ctx
