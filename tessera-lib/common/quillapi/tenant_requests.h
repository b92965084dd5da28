// Rounds of one request to every tenant at once, for the periodic requests
// (rules, heartbeat), so that a tenant that is slow or silent costs its own
// round and nobody else's.
//
// A round starts the request of every tenant, each on a task of its own
// (named "<name>/<tenant key>"), and waits until every tenant has answered,
// until its bound has passed on the clock, or until the requests are
// cancelled. A tenant that has not answered by then counts as failed for
// the round (ErrNoAnswer); its request runs on, and no second request to it
// starts while it is open: the next round waits for the open request instead,
// and takes its answer when it comes within that round.
//
// Every request runs under a child of `stop`, which Cancel also ends, so
// that stopping the agent ends a silent request at once.
//
//   quillapi::TenantRequests<Answer> requests("heartbeat", clock, stop);
//   auto got = requests.Round(tenants, period, [&](const std::string& key, credentials::ProviderWrapper& t) {
//     return [&t](const kit::Context& ctx) { return Ask(t, ctx); };   // runs on the tenant's task
//   });
//   ...
//   requests.Cancel();   // from any thread: open requests end, a round returns
//   requests.Join();     // once no round runs
//
// Ownership: a request's function is owned by its task and must hold
// (copies of) everything it uses; the tenant's wrapper is kept alive by the
// task until the request ends.
//
// Thread safety: Round and Join from one thread at a time (the owner's
// task); Cancel and Open from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basis/logp/logger.h"
#include "common/credentials/provider_map.h"
#include "kit/chan.h"
#include "kit/context.h"
#include "kit/duration.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/tasks.h"
#include "kit/timer.h"

namespace quillapi {

// The cause of a tenant's failure in a round that ended before its answer.
// Round wraps it in "no answer within <bound>, the request stays open".
inline const kit::Error& ErrNoAnswer = kit::Sentinel("no answer");
// The cause of a tenant's failure in a round after Cancel.
inline const kit::Error& ErrRequestsStopped = kit::Sentinel("requests stopped");

// Logs `failure`, a tenant's failed answer with the cause `cause`: as an
// error, or as information where the agent's stop ended the request (no
// fault of the tenant's).
inline void LogTenantFailure(const logp::Logger& log, const kit::Error& cause, const std::string& failure) {
  if (kit::Is(cause, ErrRequestsStopped)) {
    log.Info(failure);
  } else {
    log.Error(failure);
  }
}

template <class T>
class TenantRequests {
 public:
  // One tenant's request, run on its task with a context that ends on stop.
  using Request = std::function<kit::Result<T>(const kit::Context& ctx)>;
  // Makes the request of a tenant that has none open; runs on the round's
  // thread, so it may read what the round's caller guards.
  using MakeRequest = std::function<Request(const std::string& key, credentials::ProviderWrapper& tenant)>;

  // `name` prefixes the request tasks' names; `clock` times the rounds'
  // bounds and must outlive the object; `stop` (the agent's stop) is the
  // parent of every request's context.
  explicit TenantRequests(std::string name, kit::Clock& clock = kit::SystemClock(), const kit::Context& stop = {})
      : name_(std::move(name)), clock_(clock), cc_(kit::WithCancel(stop)) {}
  TenantRequests(const TenantRequests&) = delete;
  TenantRequests& operator=(const TenantRequests&) = delete;
  // Cancels the open requests and waits for their tasks.
  ~TenantRequests() {
    Cancel();
    Join();
  }

  // One round over the non-null tenants of `tenants`, waiting at most
  // `bound` for their answers (without a bound, or with one that is not
  // positive, until every tenant has answered or Cancel). Returns, per
  // key, the tenant's answer or its failure: the request's own error,
  // ErrNoAnswer (still open), or ErrRequestsStopped. `make` runs under the
  // object's lock and must not call Open.
  std::map<std::string, kit::Result<T>> Round(const credentials::WrapperMap& tenants,
                                              std::optional<kit::Duration> bound, const MakeRequest& make) {
    const bool stopped = !cc_.ctx.Err().ok();

    std::map<std::string, std::shared_ptr<Flight>> round;
    {
      std::lock_guard lock(mu_);
      // Answers of tenants that left the table are of no use any more.
      for (auto it = open_.begin(); it != open_.end();) {
        it = it->second->ended.load() && !tenants.contains(it->first) ? open_.erase(it) : std::next(it);
      }
      for (const auto& [key, tenant] : tenants) {
        if (!tenant) continue;
        auto it = open_.find(key);
        if (it == open_.end()) {
          if (stopped) continue;
          it = open_.emplace(key, Start(key, tenant, make(key, *tenant))).first;
        }
        round.emplace(key, it->second);
      }
    }

    // Armed once every request of the round has started.
    if (bound && *bound <= kit::Duration::zero()) bound.reset();
    kit::Timer timer;
    if (bound) timer = kit::NewTimer(*bound, clock_);
    bool waiting = true;
    for (auto& [key, flight] : round) {
      if (!waiting) break;
      if (flight->ended.load()) continue;
      kit::Select(kit::RecvCase(flight->done, [] {}), kit::RecvCase(timer.C(), [&] { waiting = false; }),
                  kit::RecvCase(cc_.ctx.Done(), [&] { waiting = false; }));
    }
    if (bound) timer.Stop();

    std::map<std::string, kit::Result<T>> out;
    std::lock_guard lock(mu_);
    for (const auto& [key, tenant] : tenants) {
      if (!tenant) continue;
      auto it = round.find(key);
      if (it == round.end()) {
        out.emplace(key, ErrRequestsStopped);
        continue;
      }
      const std::shared_ptr<Flight>& flight = it->second;
      if (!flight->ended.load()) {
        out.emplace(key, cc_.ctx.Err().ok() && bound ? NoAnswer(*bound) : ErrRequestsStopped);
        continue;
      }
      // The task has only its own end left; the registry joins its thread.
      out.emplace(key, std::move(*flight->result));
      open_.erase(key);
    }
    return out;
  }

  // Ends the context of every open request and of every later one; a round
  // in progress returns. Safe from any thread.
  void Cancel() const { cc_.cancel(); }

  // Waits for the task of every request no round has taken the answer of
  // (after Cancel, a short wait). Not while a round runs.
  void Join() {
    std::vector<kit::Task> tasks;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, flight] : open_) tasks.push_back(flight->task);
    }
    for (const kit::Task& t : tasks) t.Join();
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end();) it = it->second->ended.load() ? open_.erase(it) : std::next(it);
  }

  // The keys of the tenants whose request is open (not yet answered).
  std::vector<std::string> Open() const {
    std::vector<std::string> keys;
    std::lock_guard lock(mu_);
    for (const auto& [key, flight] : open_) {
      if (!flight->ended.load()) keys.push_back(key);
    }
    return keys;
  }

 private:
  // One tenant's request: `result` is written by its task before `ended`
  // is set and `done` closed, and read only after.
  struct Flight {
    kit::Chan<kit::Unit> done = kit::MakeChan<kit::Unit>(0);
    std::atomic<bool> ended{false};
    std::optional<kit::Result<T>> result;
    kit::Task task;
  };

  static kit::Error NoAnswer(kit::Duration bound) {
    return kit::Error::Wrap(ErrNoAnswer,
                            fmt::format("no answer within {}, the request stays open", kit::FormatDuration(bound)));
  }

  std::shared_ptr<Flight> Start(const std::string& key, const std::shared_ptr<credentials::ProviderWrapper>& tenant,
                                Request request) {
    auto flight = std::make_shared<Flight>();
    flight->task = kit::Go(name_ + "/" + key, [flight, tenant, request = std::move(request), ctx = cc_.ctx] {
      kit::Result<T> got = request(ctx);
      flight->result.emplace(std::move(got));
      flight->ended.store(true);
      flight->done.Close();
    });
    return flight;
  }

  const std::string name_;
  kit::Clock& clock_;
  const kit::CancelableContext cc_;
  mutable std::mutex mu_;
  // Requests whose answer no round has taken yet, by tenant key; guarded
  // by mu_.
  std::map<std::string, std::shared_ptr<Flight>> open_;
};

}  // namespace quillapi
