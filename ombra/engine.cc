/*
 * Turns text into matches or masked text on a per-thread detector, within two length limits. Each
 * detecting call takes the detector through Current(), applies the limits, searches, masks where
 * asked and then reports statistics, all but the field wrapper's key check running inside Guard.
 * Masking overwrites bytes without moving them, so offsets found once hold until the end of the
 * call. The detector, its profile and the update log share one mutex, while a generation counter
 * tells threads when to take the detector again. NewEngine sets up the detector before it starts
 * the hot-update task, and Close must end that task before the members go.
 */
#include "ombra/engine.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/chan.h"
#include "kit/stacktrace.h"
#include "kit/stdlog.h"

namespace ombra {

namespace {

std::string FormatTime(kit::WallTime t) {
  // The zone suffix is fixed text, not worked out from t. The cast settles the precision of the
  // printed seconds at microseconds.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

// The value of `type` at bytes [start, end) of a text of `size` bytes; none
// where the bounds fall outside the text (negative ones read as past it).
std::optional<ombradeidentify::TextValue> ValueAt(size_t size, int64_t start, int64_t end, std::string_view type) {
  // In a text of 10 bytes, (-1, 4) fails because the start becomes huge and exceeds the end, and
  // (3, -1) fails because the end exceeds the size. Two comparisons thus cover every bad pair. An
  // empty span such as (4, 4) passes.
  const auto from = static_cast<uint64_t>(start);
  const auto to = static_cast<uint64_t>(end);
  if (from > to || to > size) return std::nullopt;
  return ombradeidentify::TextValue{from, to, type};
}

}  // namespace

// Each class includes its lower bound and excludes its upper one: 63 gives "0_64", 64 gives
// "64_256". Callers pass the length of the whole input, even when only its head was examined.
std::string_view LengthClass(size_t len) {
  if (len < 64) return "0_64";
  if (len < 256) return "64_256";
  if (len < 1024) return "256_1024";
  if (len < 4096) return "1024_4096";
  if (len < 16384) return "4096_16384";
  if (len < 65536) return "16384_65536";
  return "65536_INF";
}

namespace {

// One counter for all engines of the process. An address could be reused after an engine is
// destroyed, an id is not, so a thread's old copy can't pass for that of a new engine.
std::atomic<uint64_t>& EngineIds() {
  static std::atomic<uint64_t> ids{0};
  return ids;
}

// A thread's copy of the detector of the engine it used last.
struct ThreadDetector {
  uint64_t engine = 0;  // engine ids start at 1
  // Compared together with the engine id, since a new engine's generation is also 0 and would
  // match an unused slot by itself.
  uint64_t generation = 0;
  std::shared_ptr<const detect::Detector> detector;
};

// One slot per thread, shared by all engines. A thread that alternates between two engines takes
// the lock and replaces the slot at every change.
ThreadDetector& Mine() {
  thread_local ThreadDetector mine;
  return mine;
}

}  // namespace

// conf_ is declared before clock_ and so is initialized first; clock_ reads the moved-in
// configuration and would break if the two members were reordered. The engine keeps only a
// reference to a given clock, which must outlive it. fetch_add gives the old count, so adding 1
// leaves id 0 for unused thread slots.
Engine::Engine(EngineConf conf)
    : conf_(std::move(conf)),
      clock_(conf_.Clock != nullptr ? *conf_.Clock : kit::SystemClock()),
      id_(EngineIds().fetch_add(1, std::memory_order_relaxed) + 1) {}

// The reference stays good until this thread next calls Current(), which may drop the detector
// behind it. Don't keep it beyond one detection or hand it to another thread; detector() gives an
// owning pointer for that.
const detect::Detector& Engine::Current() const {
  ThreadDetector& mine = Mine();
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (mine.engine != id_ || mine.generation != generation || !mine.detector) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    mine.detector = detector_;
    mine.engine = id_;
    // Read again under the lock, where no swap can run, so the number belongs to the detector just
    // copied. The value loaded earlier could be older than that detector and would cause a
    // needless reload on the next call. The mutex gives the ordering, so relaxed is enough.
    mine.generation = generation_.load(std::memory_order_relaxed);
  }
  return *mine.detector;
}

// The hot-update task works through a raw pointer to this engine, so it has to be joined before
// any member is destroyed.
Engine::~Engine() { Close(); }

kit::Result<std::unique_ptr<Engine>> NewEngine(EngineConf conf) {
  if (!conf.Profile) return kit::Error::New("EngineConf.Profile should not be nil");
  if (!conf.Deidentifier) return kit::Error::New("EngineConf.Deidentifier should not be nil");
  auto detector = detect::NewDetector(conf.Profile, conf.SkipFailure);
  if (!detector) return detector.error();
  // Must be noted before the next line puts in a client that does nothing; afterwards a missing
  // hook could no longer be told from a given one.
  const bool stats = conf.MetricsClient != nullptr;
  if (!conf.MetricsClient) conf.MetricsClient = std::make_shared<io::NilMetricsClient>();
  const kit::Duration period = conf.HotUpdateDuration;
  // A period of 59 s starts no task and gives no error, with or without a fetcher; 60 s without a
  // fetcher is refused.
  const bool hot = period >= std::chrono::seconds(60);
  if (hot && !conf.HotUpdateProfileFetcher) {
    return kit::Errorf("EngineConf.HotUpdateDuration is {} but conf.HotUpdateProfileFetcher is nil",
                       kit::FormatDuration(period));
  }
  // The constructor is private and open to this friend only, which rules out std::make_unique.
  std::unique_ptr<Engine> e(new Engine(std::move(conf)));
  e->stats_ = stats;
  // No lock is needed yet, as no other thread knows the engine. This has to stay ahead of the
  // task's start, because HotUpdate reads the detector first.
  e->detector_ = std::move(*detector);
  e->profile_ = e->conf_.Profile;
  if (hot) {
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    e->cancel_ = std::move(cancel);
    e->ticker_ = kit::NewTicker(period, e->clock_);
    // Moving the unique_ptr to the caller doesn't move the engine itself, so this pointer holds
    // until the destructor has joined the task.
    Engine* self = e.get();
    e->task_ = kit::Go("ombra/hot_update",
                       [self, period, ctx = ctx, ticker = e->ticker_] { self->HotUpdate(period, ctx, ticker); });
  }
  e->InsertProfileUpdateLog(e->profile_->BaseProfileID, e->detector_.get(), {});
  return e;
}

// The cancel has to come before the join: it is what wakes the task from its wait, and joining
// first would never return. A fetch or update under way is finished first, so this can take as
// long as the fetcher does. Don't call it from the fetcher, which runs on the very task being
// joined.
void Engine::Close() {
  if (ticker_) ticker_.Stop();
  cancel_();
  if (task_) task_.Join();
}

std::shared_ptr<const detect::Detector> Engine::detector() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return detector_;
}

std::vector<ProfileUpdateLog> Engine::ProfileUpdateLogs() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return logs_;
}

void Engine::Failed(std::string_view what, std::string_view error) const {
  failures_.fetch_add(1, std::memory_order_relaxed);
  kit::StdLogPrint(
      fmt::format("{} recovered from panic.\nerror: {}\nstacktrace: {}\n", what, error, kit::StackTrace()));
}

// The zero time given without a hook is never reported, since Emit checks the same flag.
kit::WallTime Engine::StatsStart() const { return stats_ ? clock_.WallNow() : kit::WallTime{}; }

void Engine::EmitStats(std::string_view op, const io::MatchList& matches, kit::WallTime start, size_t len, bool skipped,
                       bool truncated) const {
  conf_.MetricsClient->EmitStats(op, matches, start,
                                 {{"is_skipped", skipped ? "true" : "false"},
                                  {"is_truncated", truncated ? "true" : "false"},
                                  {"input_length_range", std::string(LengthClass(len))}});
}

// The skip limit is tested first, and both compare strictly. With MaxDetectionLen 1000 and
// TruncationLen 100, 1001 bytes are not searched at all, 1000 bytes have their first 100 searched,
// and 100 bytes are searched whole. An empty result can mean nothing found, a skipped input or a
// failure; only the last raises Failures().
io::MatchList Engine::DetectLimited(std::string_view op, std::string_view what, std::string_view text,
                                    const std::vector<io::CallOption>& options) const {
  io::MatchList out;
  const kit::WallTime start = StatsStart();
  const bool ok = Guard(what, [&] {
    if (conf_.MaxDetectionLen > 0 && static_cast<int64_t>(text.size()) > conf_.MaxDetectionLen) {
      Emit(op, out, start, text.size(), true, false);
      return;
    }
    const detect::Detector& d = Current();
    const bool truncated = conf_.TruncationLen > 0 && static_cast<int64_t>(text.size()) > conf_.TruncationLen;
    // The cut keeps the head of the text, so match offsets also hold in the full text. It counts
    // bytes and may fall inside a character or a value.
    out = d.Detect(truncated ? text.substr(0, static_cast<size_t>(conf_.TruncationLen)) : text, options);
    Emit(op, out, start, text.size(), false, truncated);
  });
  // Also drops matches already found when the statistics call was what failed.
  if (!ok) out.Items.clear();
  return out;
}

io::MatchList Engine::Detect(std::string_view text, const std::vector<io::CallOption>& options) const {
  return DetectLimited("detect", "Engine.Detect()", text, options);
}

io::MatchList Engine::DetectBytes(std::string_view text, const std::vector<io::CallOption>& options) const {
  return DetectLimited("detect_bytes", "Engine.DetectBytes()", text, options);
}

void Engine::MaskMatch(std::string* buf, const io::Match& m, const std::vector<io::CallOption>& options,
                       const io::CallCtx& ctx) const {
  if (const auto value = ValueAt(buf->size(), m.ByteStart, m.ByteEnd, m.SensitiveType)) {
    MaskValues(*buf, std::span<const ombradeidentify::TextValue>(&*value, 1), options, ctx);
  }
}

// The fill below checks no bounds, so every value must already have passed ValueAt for this text.
// The Guard in here keeps a masking failure from the caller's own Guard, which would otherwise
// treat the whole detection as failed.
void Engine::MaskValues(std::span<char> text, std::span<const ombradeidentify::TextValue> values,
                        const std::vector<io::CallOption>& options, const io::CallCtx& ctx) const {
  while (!values.empty()) {
    // Counts from the start of the current span, hence the reset. With five values and a failure
    // at done = 2, values[2] is starred and the next round gets the last two. Each failed round
    // drops at least one value, so the loop ends.
    size_t done = 0;
    const bool ok = Guard("Engine.Deidentify()",
                          [&] { conf_.Deidentifier->DeidentifyEachInPlace(text, values, options, ctx, &done); });
    if (ok || done >= values.size()) return;
    // What the failure left of the value is not known to be masked; the
    // values behind it are masked still.
    const ombradeidentify::TextValue& v = values[done];
    std::fill(text.begin() + static_cast<ptrdiff_t>(v.Start), text.begin() + static_cast<ptrdiff_t>(v.End), '*');
    values = values.subspan(done + 1);
  }
}

io::MatchList Engine::FindAndMask(const detect::Detector& d, std::string* buf, size_t examined,
                                  const std::vector<io::CallOption>& options) const {
  // Scratch space kept per thread so that repeated calls reuse its capacity. A nested call on the
  // same thread would overwrite both vectors while they are in use.
  thread_local std::vector<detect::Found> found;
  thread_local std::vector<ombradeidentify::TextValue> values;
  const std::string_view text = std::string_view(*buf).substr(0, examined);
  // The options are applied once for the search and every value masked;
  // no options, no context to make.
  static const io::CallCtx kNoOptions;
  std::optional<io::CallCtx> applied;
  if (!options.empty()) applied = io::NewCallCtx(options);
  const io::CallCtx& ctx = applied ? *applied : kNoOptions;
  d.Find(text, ctx, &found);
  io::MatchList matches;
  // text is a view of the buffer about to be masked, so this copy has to be made before MaskValues
  // runs. Without a hook the returned list stays empty, and callers use it for statistics only.
  if (stats_) {
    // The statistics see the values as they were found.
    for (const detect::Found& f : found) matches.Items.push_back(detect::Detector::ToMatch(text, f));
  }
  // Sized for the worst case and then filled from the front: if one of three found values is out
  // of bounds, n ends at 2 and the third slot is left out of the span.
  values.resize(found.size());
  size_t n = 0;
  for (const detect::Found& f : found) {
    if (const auto value = ValueAt(buf->size(), f.ByteStart, f.ByteEnd, f.Rule->SensitiveType)) values[n++] = *value;
  }
  if (n != 0) MaskValues(*buf, std::span<const ombradeidentify::TextValue>(values).first(n), options, ctx);
  return matches;
}

std::string Engine::DetectAndDeidentify(std::string_view text, const std::vector<io::CallOption>& options) const {
  const kit::WallTime start = StatsStart();
  std::string work;
  // Decides what a failure returns: once set, work goes back as it stands; until then the result
  // is all "*".
  bool masked = false;  // every found value in work is masked
  const bool ok = Guard("Engine.DetectAndDeidentify()", [&] {
    if (conf_.MaxDetectionLen > 0 && static_cast<int64_t>(text.size()) > conf_.MaxDetectionLen) {
      work = std::string(text);
      // A skipped text is returned unchanged, so the result is already final here and a failure in
      // the statistics must not turn it into stars.
      masked = true;
      Emit("detect_and_deidentify", io::MatchList{}, start, text.size(), true, false);
      return;
    }
    const detect::Detector& d = Current();
    const bool truncated = conf_.TruncationLen > 0 && static_cast<int64_t>(text.size()) > conf_.TruncationLen;
    if (truncated) {
      // Room for the marker too, so appending it needs no second allocation. With TruncationLen
      // 10, a text of 50 bytes comes back as 22: 10 of its own and 12 of marker.
      work.reserve(static_cast<size_t>(conf_.TruncationLen) + kTruncationMark.size());
      work.assign(text.substr(0, static_cast<size_t>(conf_.TruncationLen)));
      work += kTruncationMark;
    } else {
      // Made whole at once: cheaper than assigning into the empty string.
      work = std::string(text);
    }
    const io::MatchList matches = FindAndMask(d, &work, work.size(), options);
    masked = true;
    Emit("detect_and_deidentify", matches, start, text.size(), false, truncated);
  });
  // Detection itself failed: nothing says which part of the text is safe.
  if (!ok && !masked) return std::string(work.empty() ? text.size() : work.size(), '*');
  return work;
}

namespace {

// Whether `text` holds `word`, ASCII letters compared in either case.
bool HoldsWord(std::string_view text, std::string_view word) {
  // Only A to Z are folded, independent of locale; other bytes, including those of multibyte
  // characters, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto at = std::search(text.begin(), text.end(), word.begin(), word.end(),
                              [&](char a, char b) { return lower(a) == lower(b); });
  return at != text.end();
}

}  // namespace

std::string Engine::DetectAndDeidentifyField(std::string_view key, std::string_view value,
                                             const std::vector<io::CallOption>& options) const {
  // A value that already names the key, such as "Token: abc" under "token", brings its own context
  // and is examined alone.
  if (key.empty() || !Current().IsKeyWord(key) || HoldsWord(value, key)) return DetectAndDeidentify(value, options);
  std::string text;
  text.reserve(key.size() + 1 + value.size());
  text.append(key);
  text += '=';
  // For key "token" and value "abc" the text is "token=abc" and at is 6. Cutting there later works
  // because masking keeps every byte position. The length limits and statistics count the joined
  // text, here 9 bytes rather than 3.
  const size_t at = text.size();
  text.append(value);
  std::string masked = DetectAndDeidentify(text, options);
  // Limits may have cut the text before the value began.
  if (masked.size() < at) return DetectAndDeidentify(value, options);
  return masked.substr(at);
}

void Engine::DetectAndDeidentifyBytes(std::string* buf, const std::vector<io::CallOption>& options) const {
  const kit::WallTime start = StatsStart();
  bool masked = false;
  const bool ok = Guard("Engine.DetectAndDeidentifyBytes()", [&] {
    if (conf_.MaxDetectionLen > 0 && static_cast<int64_t>(buf->size()) > conf_.MaxDetectionLen) {
      masked = true;
      Emit("detect_and_deidentify_bytes", io::MatchList{}, start, buf->size(), true, false);
      return;
    }
    const detect::Detector& d = Current();
    const bool truncated = conf_.TruncationLen > 0 && static_cast<int64_t>(buf->size()) > conf_.TruncationLen;
    // No marker is added here, and bytes past this point stay as they were. If the detection
    // fails, though, the whole buffer is starred, the unexamined tail included.
    const size_t examined = truncated ? static_cast<size_t>(conf_.TruncationLen) : buf->size();
    const io::MatchList matches = FindAndMask(d, buf, examined, options);
    masked = true;
    Emit("detect_and_deidentify_bytes", matches, start, buf->size(), false, truncated);
  });
  if (!ok && !masked) buf->assign(buf->size(), '*');
}

std::string Engine::Deidentify(std::string_view text, const io::MatchList& matches,
                               const std::vector<io::CallOption>& options) const {
  std::string out(text);
  DeidentifyBytes(out, matches, options);
  return out;
}

// The offsets must come from this same text. Null entries are skipped, and matches are masked one
// by one in list order, so where two overlap the later one works on bytes already masked. The
// options are applied once for all of them.
std::string& Engine::DeidentifyBytes(std::string& buf, const io::MatchList& matches,
                                     const std::vector<io::CallOption>& options) const {
  const io::CallCtx ctx = io::NewCallCtx(options);
  for (const auto& m : matches.Items) {
    if (m) MaskMatch(&buf, *m, options, ctx);
  }
  return buf;
}

// All records are joined into one text and searched in a single call, so the length limits apply
// to the joined text, and records behind the truncation point get no matches. Each id has an entry
// in the result even when nothing was found.
std::map<std::string, io::KVMatch> Engine::DetectKVs(const std::vector<io::KV>& kvs,
                                                     const std::vector<io::CallOption>& options) const {
  struct Span {
    size_t start;
    size_t end;
  };
  std::string joined;
  std::map<std::string, Span> spans;
  std::map<std::string, io::KVMatch> out;
  for (const auto& kv : kvs) {
    joined += kv.Key;
    joined += '=';
    const size_t start = joined.size();
    joined += kv.Value;
    // For "pin=1234;" the span is [4, 8): the value without its key or separators. A repeated id
    // keeps only the last record and its span.
    spans[kv.ID] = Span{start, joined.size()};
    joined += ';';
    out[kv.ID] = io::KVMatch{kv, nullptr, {}};
  }
  const io::MatchList matches = Detect(joined, options);
  for (const auto& m : matches.Items) {
    for (const auto& [id, span] : spans) {
      const auto s = static_cast<int64_t>(span.start);
      const auto e = static_cast<int64_t>(span.end);
      // A match that reaches beyond the value, into the key or the next record, fits no span and
      // is left out.
      if (s > m->ByteStart || m->ByteEnd > e) continue;
      // Works on a copy, since the offsets change from the joined text to the value: with the span
      // [4, 8), a match at [4, 8) becomes [0, 4) and is the record's Match, while one at [5, 8)
      // becomes [1, 4) and goes to Inner.
      auto rel = std::make_shared<io::Match>(*m);
      rel->ByteStart -= s;
      rel->ByteEnd -= s;
      io::KVMatch& km = out[id];
      if (m->ByteStart == s && m->ByteEnd == e) {
        km.Match = std::move(rel);
      } else {
        km.Inner.push_back(std::move(rel));
      }
    }
  }
  return out;
}

// The detector is built before the lock is taken, so running detections are not held up by it. Ids
// are not compared here, so a direct call can also put an older profile in; a null profile is
// logged under id 0.
kit::Error Engine::UpdateProfile(std::shared_ptr<const io::Profile> profile) {
  const int64_t id = profile ? profile->BaseProfileID : 0;
  auto d = detect::NewDetector(profile, conf_.SkipFailure);
  if (!d) {
    kit::StdLogPrint(fmt::format("failed to create detector when updating profile, err: {}\n", d.error()));
    InsertProfileUpdateLog(id, nullptr, d.error());
    return d.error();
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    profile_ = std::move(profile);
    // Copied, not moved, because the log entry below still reads the detector through d.
    detector_ = *d;
    // Must change under the same lock as detector_: a thread that sees the new number then waits
    // for the lock and can only copy the new detector. The release pairs with the acquire in
    // Current().
    generation_.fetch_add(1, std::memory_order_release);
  }
  // Called after the block above has released mu_, which this method locks itself; calling it with
  // the lock held would deadlock.
  InsertProfileUpdateLog(id, d->get(), {});
  return {};
}

void Engine::InsertProfileUpdateLog(int64_t profile_id, const detect::Detector* detector, const kit::Error& err) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (conf_.ProfileUpdateLogsCap == 0) return;
  ProfileUpdateLog entry;
  entry.Timestamp = clock_.WallNow();
  entry.ProfileID = profile_id;
  // The error decides first, so a failed attempt may pass a null detector. Null without an error
  // adds no entry.
  if (err) {
    entry.ErrorMessage = err.Message();
  } else if (detector == nullptr) {
    kit::StdLogPrint("failed to insert profile update log since detector is nil\n");
    return;
  } else {
    entry.IsSuccess = true;
    entry.CompileFailedRules = detector->compiled_failed_rules();
  }
  // A negative cap never trims.
  if (conf_.ProfileUpdateLogsCap > 0 && static_cast<int64_t>(logs_.size()) >= conf_.ProfileUpdateLogsCap) {
    // Makes room for the entry about to be added, oldest first: with a cap of 3 and 3 entries, 3 -
    // 3 + 1 = 1 is erased and the push brings it back to 3.
    logs_.erase(logs_.begin(), logs_.begin() + (static_cast<int64_t>(logs_.size()) - conf_.ProfileUpdateLogsCap + 1));
  }
  logs_.push_back(std::move(entry));
}

void Engine::HotUpdate(kit::Duration period, const kit::Context& ctx, const kit::Ticker& ticker) {
  if (period <= kit::Duration::zero()) {
    kit::StdLogPrint(
        fmt::format("hot update failed due to non-positive duration value {}\n", kit::FormatDuration(period)));
    return;
  }
  // The id that fetched profiles have to exceed, taken from the detector in use when the task
  // starts.
  int64_t current = 0;
  if (auto d = detector(); d && d->profile()) current = d->profile()->BaseProfileID;
  for (;;) {
    bool stop = false;
    // A tick only ends the wait, the work follows below; cancellation ends the task.
    kit::Select(kit::RecvCase(ctx.Done(), [&] { stop = true; }),
                kit::RecvCase(ticker.C(), [&](kit::TimePoint, bool) {}));
    if (stop) return;
    const std::string at = FormatTime(clock_.WallNow());
    auto fetched = conf_.HotUpdateProfileFetcher();
    if (!fetched) {
      kit::StdLogPrint(fmt::format("fetching profile failed during hot update at {}, err: {}\n", at, fetched.error()));
      continue;
    }
    // A fetch that succeeds with a null profile counts as id 0. Only a strictly greater id is
    // taken: with current 7, a fetched 7 or 6 changes nothing.
    const int64_t next = *fetched ? (*fetched)->BaseProfileID : 0;
    if (next > current) {
      if (kit::Error err = UpdateProfile(std::move(*fetched))) {
        kit::StdLogPrint(fmt::format("updateing profile failed during hot update at {}, err: {}\n", at, err));
      } else {
        kit::StdLogPrint(fmt::format("success hot update at {}\n", at));
        // Moves on only after a successful swap, so a profile that failed to build is tried again
        // at the next tick.
        current = next;
      }
    } else {
      kit::StdLogPrint(
          fmt::format("no need to update engine at {}, oldProfileID={}, newProfileID={}\n", at, current, next));
    }
  }
}

}  // namespace ombra
