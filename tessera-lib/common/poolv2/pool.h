// A small typed object pool: hands out reusable objects and resets them when
// they come back, so that periodic requests reuse their maps and lists
// instead of making new ones each time.
//
//   poolv2::Pool<poolv2::StringMap> maps = poolv2::NewStringMapPool();  // pools.h
//   auto headers = maps.Get();
//   ...
//   maps.Put(std::move(headers));
//
// or, giving the object back on every way out of a scope:
//
//   auto query = maps.Borrow();
//   (*query)["topic_id"] = id;
//
// Objects are moved in and out, so a map or a list keeps its storage while
// it waits in the pool. The pool keeps at most `max_idle` idle objects and
// frees any more given back; it never promises to hand out a particular
// object again. Taking and returning an object allocates nothing when one is
// idle.
//
// Thread safety: Get, Put and Borrow may be called from any thread at once.
// An object taken from the pool belongs to its taker alone until it is put
// back, and must not be used afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace poolv2 {

template <class T>
class Pool {
 public:
  using NewFunc = std::function<T()>;
  // Applied to an object taken from the pool before it is handed out.
  using GetFunc = std::function<T(T)>;
  // Applied to an object given back; its result is what the pool keeps.
  using PutFunc = std::function<T(T)>;

  static constexpr size_t kDefaultMaxIdle = 64;

  // `new_func` is required; `get_func` and `put_func` may be empty.
  Pool(NewFunc new_func, GetFunc get_func, PutFunc put_func, size_t max_idle = kDefaultMaxIdle)
      : new_func_(std::move(new_func)),
        get_func_(std::move(get_func)),
        put_func_(std::move(put_func)),
        max_idle_(max_idle) {
    idle_.reserve(max_idle_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or a new one when none is idle, after get_func.
  T Get() {
    T obj = TakeIdle();
    if (get_func_) obj = get_func_(std::move(obj));
    return obj;
  }

  // Resets `obj` with put_func and keeps it (or frees it when the pool
  // already holds max_idle objects).
  void Put(T obj) {
    if (put_func_) obj = put_func_(std::move(obj));
    std::unique_lock lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(obj));
      return;
    }
    lock.unlock();
    // obj is destroyed here, outside the lock.
  }

  // An object that goes back to this pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), obj_(std::move(other.obj_)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Release();
        pool_ = std::exchange(other.pool_, nullptr);
        obj_ = std::move(other.obj_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    T& operator*() { return obj_; }
    const T& operator*() const { return obj_; }
    T* operator->() { return &obj_; }
    const T* operator->() const { return &obj_; }
    T& get() { return obj_; }

    // Gives the object back now; the lease is empty afterwards.
    void Release() {
      if (pool_) std::exchange(pool_, nullptr)->Put(std::move(obj_));
    }

   private:
    friend class Pool;
    Lease(Pool* pool, T obj) : pool_(pool), obj_(std::move(obj)) {}
    Pool* pool_;
    T obj_;
  };

  // Get, wrapped in a lease that puts the object back when it ends. The
  // pool must outlive the lease.
  Lease Borrow() { return Lease(this, Get()); }

  // Number of idle objects held now.
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  T TakeIdle() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        T obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return new_func_();
  }

  const NewFunc new_func_;
  const GetFunc get_func_;
  const PutFunc put_func_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<T> idle_;  // guarded by mu_; capacity max_idle_, never grows
};

// A pool from its functions (get_func and put_func may be empty).
template <class T>
Pool<T> NewPool(typename Pool<T>::NewFunc new_func, typename Pool<T>::GetFunc get_func,
                typename Pool<T>::PutFunc put_func) {
  return Pool<T>(std::move(new_func), std::move(get_func), std::move(put_func));
}

}  // namespace poolv2
