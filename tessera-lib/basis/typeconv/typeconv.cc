/*
 * Wires a Folder to an Unfolder so that walking the source directly builds the target, with no
 * intermediate value between them. A Converter builds the pair on demand, keeps it after a success
 * and drops it after a failure. ConvertTyped borrows a converter from a mutex-guarded pool for one
 * call and returns it whatever the outcome.
 */
#include "basis/typeconv/typeconv.h"

#include <mutex>
#include <vector>

#include "typeconv/time.h"
#include "basis/typeconv/timestamp.h"

namespace typeconv {

namespace rt = brisa::rt;

void Converter::Init() {
  // The unfolder comes first because the folder keeps a raw pointer to it.
  unfold_ = std::make_unique<Unfolder>();
  unfold_->Register(rt::TypeOf<Time>(), UnfoldTimestamp);
  fold_ = std::make_unique<Folder>(unfold_.get());
  fold_->Register(rt::TypeOf<Time>(),
                  [](const void* p, Visitor& v) { return FoldTimestamp(*static_cast<const Time*>(p), v); });
}

kit::Error Converter::Convert(const rt::TypeRecord* to_type, void* to, const rt::TypeRecord* from_type,
                              const void* from) {
  if (!Ready()) Init();
  kit::Error err = unfold_->SetTarget(to_type, to);
  if (!err) err = fold_->FoldTyped(from_type, from);
  if (!err && !unfold_->Complete()) err = kit::Error::New("the source ended before the target was complete");
  // Runs on failure too, so a pooled converter does not hold on to the caller's target.
  unfold_->ClearTarget();
  if (err) {
    unfold_.reset();
    fold_.reset();
  }
  return err;
}

namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Converter>> free;
};

Pool& ThePool() {
  // Never deleted, so threads still converting during process exit do not meet a destroyed pool.
  static Pool* pool = new Pool;  // lives until the process ends
  return *pool;
}

}  // namespace

std::unique_ptr<Converter> TakeConverter() {
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.free.empty()) {
      std::unique_ptr<Converter> c = std::move(p.free.back());
      p.free.pop_back();
      return c;
    }
  }
  // Reached with the lock released, so allocation does not hold up other threads.
  return std::make_unique<Converter>();
}

// A converter whose conversion failed may come back as well; it is then empty and its next Convert
// builds a new pair.
void ReturnConverter(std::unique_ptr<Converter> c) {
  if (!c) return;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  p.free.push_back(std::move(c));
}

kit::Error ConvertTyped(const rt::TypeRecord* to_type, void* to, const rt::TypeRecord* from_type, const void* from) {
  std::unique_ptr<Converter> c = TakeConverter();
  kit::Error err = c->Convert(to_type, to, from_type, from);
  ReturnConverter(std::move(c));
  return err;
}

}  // namespace typeconv
