/*
 * Turns a level, a source location and a formatted message into one output line, and decides
 * whether that line is written. Log applies the rate limit, builds the line, hands it to Write,
 * counts it, and then ends the process or throws for the two highest levels. Flags are read afresh
 * for each message through F, while S holds the clock, the writer, the limit counts and the
 * throttlers, with a separate mutex for each of the last three. A throttler is a one-slot channel
 * that a background task empties.
 */
#include "lib/logger/logger.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include "kit/chan.h"
#include "kit/fatal.h"
#include "kit/forever.h"
#include "kit/quote.h"
#include "kit/tasks.h"
#include "lib/counters/counters.h"
#include "lib/fasttime/fasttime.h"
#include "lib/flagutil/flagutil.h"

namespace logger {
namespace {

// The folder from which locations are written.
constexpr std::string_view kRootFolder = "/tessera-metric/";

struct Flags {
  explicit Flags(kit::FlagSet& fs)
      : json_fields(
            fs.String("loggerJSONFields", "",
                      "Allows renaming fields in JSON formatted logs. Example: "
                      "\"ts:timestamp,msg:message\" renames \"ts\" to \"timestamp\" and \"msg\" to \"message\". "
                      "Supported fields: ts, level, caller, msg")),
        level(fs.String("loggerLevel", "INFO",
                        "Minimum level of errors to log. Possible values: INFO, WARN, ERROR, FATAL, PANIC")),
        format(fs.String("loggerFormat", "default", "Format for logs. Possible values: default, json")),
        output(fs.String("loggerOutput", "stderr", "Output for the logs. Supported values: stderr, stdout")),
        timezone(fs.String("loggerTimezone", "UTC",
                           "Timezone to use for timestamps in logs. Timezone must be a valid IANA Time Zone. "
                           "For example: America/New_York, Europe/Berlin, Etc/GMT+3 or Local")),
        disable_timestamps(fs.Bool("loggerDisableTimestamps", false, "Whether to disable writing timestamps in logs")),
        max_arg_len(fs.Int("loggerMaxArgLen", 1000,
                           "The maximum length of a single logged argument. Longer arguments are replaced with "
                           "'arg_start..arg_end', where 'arg_start' and 'arg_end' is prefix and suffix of the arg with "
                           "the length not exceeding -loggerMaxArgLen / 2")),
        errors_limit(fs.Int("loggerErrorsPerSecondLimit", 0,
                            "Per-second limit on the number of ERROR messages. If more than the given number of errors "
                            "are emitted per second, the remaining errors are suppressed. Zero values disable the rate "
                            "limit")),
        warns_limit(fs.Int("loggerWarnsPerSecondLimit", 0,
                           "Per-second limit on the number of WARN messages. If more than the given number of warns "
                           "are emitted per second, then the remaining warns are suppressed. Zero values disable the "
                           "rate limit")) {}
  const std::string& json_fields;
  const std::string& level;
  const std::string& format;
  const std::string& output;
  const std::string& timezone;
  const bool& disable_timestamps;
  const int64_t& max_arg_len;
  const int64_t& errors_limit;
  const int64_t& warns_limit;
};

// The first call registers the flags, so Init calls it to have them on the flag set even if
// nothing has been logged.
const Flags& F() {
  static kit::Forever<Flags> flags(flagutil::CommandLine());
  return flags.value;
}

struct State {
  std::atomic<kit::Clock*> clock{nullptr};
  std::mutex out_mu;
  Writer writer;

  std::mutex limit_mu;
  uint64_t limit_window = 0;
  std::map<std::string, uint64_t, std::less<>> limit_counts;

  std::mutex throttlers_mu;
  std::map<std::string, std::unique_ptr<LogThrottler>, std::less<>> throttlers;
};

State& S() {
  static kit::Forever<State> s;
  return s.value;
}

constexpr std::string_view kLevelUpper[] = {"INFO", "WARN", "ERROR", "FATAL", "PANIC"};
constexpr std::string_view kLevelLower[] = {"info", "warn", "error", "fatal", "panic"};

std::string Location(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty()) return "???:0";
  // A path such as /src/tessera-metric/lib/x/y.cc becomes lib/x/y.cc; one without the folder is
  // kept whole.
  if (size_t at = file.find(kRootFolder); at != std::string_view::npos) file.remove_prefix(at + kRootFolder.size());
  return fmt::format("{}:{}", file, loc.line());
}

std::string Timestamp() {
  kit::Clock* c = S().clock.load();
  kit::WallTime now = c != nullptr ? c->WallNow() : std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Whether the location's limit drops the message; may add the prefix.
bool Suppress(Level level, const std::string& location, std::string* msg) {
  int64_t limit = 0;
  if (level == Level::kError) limit = F().errors_limit;
  if (level == Level::kWarn) limit = F().warns_limit;
  if (limit <= 0) return false;
  State& s = S();
  std::lock_guard lock(s.limit_mu);
  // The counts start again with every second of the library clock.
  const uint64_t now = fasttime::UnixTimestamp();
  // A change of second clears the counts of every location at once, so the map holds just the
  // locations seen in the current second.
  if (now != s.limit_window) {
    s.limit_window = now;
    s.limit_counts.clear();
  }
  uint64_t& c = s.limit_counts[location];
  const uint64_t l = static_cast<uint64_t>(limit);
  // With limit 2, the first two messages find 0 and 1 and pass unchanged. The third finds 2, gets
  // the prefix and raises the count to 3; later ones find 3 and are dropped without counting
  // further.
  if (c > l) return true;
  if (c == l) *msg = fmt::format("suppressing log message with rate limit={}: {}", limit, *msg);
  c++;
  return false;
}

void Write(std::string_view line) {
  State& s = S();
  std::lock_guard lock(s.out_mu);
  // The writer runs with out_mu held, so it must not log or call SetWriter: either would lock the
  // same mutex again.
  if (s.writer) {
    s.writer(line);
    return;
  }
  ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
  (void)w;
}

}  // namespace

void Init(kit::Clock& clock) {
  kit::Clock* none = nullptr;
  S().clock.compare_exchange_strong(none, &clock);
  F();
}

Writer SetWriter(Writer w) {
  State& s = S();
  std::lock_guard lock(s.out_mu);
  std::swap(s.writer, w);
  return w;
}

namespace detail {

bool ShouldSkip(Level level) {
  const std::string& min = F().level;
  // Starts at WARN because INFO filters nothing out, and an unknown name falls through to the same
  // result. For ERROR, l is 2, so WARN (1) is skipped; for PANIC, l is 4, which PANIC itself is
  // not below.
  for (int l = 1; l < 5; l++) {
    if (min == kLevelUpper[l]) return static_cast<int>(level) < l;
  }
  return false;
}

// Shorten needs a limit of at least 2, or limit / 2 - 1 wraps around; 4 leaves one byte on either
// side of the dots.
size_t MaxArgLen() { return static_cast<size_t>(std::max<int64_t>(F().max_arg_len, 4)); }

std::string Shorten(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The two dots take the remaining 2 bytes: limit 1000 keeps 499 + 499, and 5 keeps 1 + 1. The
  // cut counts bytes, so it can split a multibyte character.
  const size_t n = limit / 2 - 1;
  std::string out;
  out.reserve(2 * n + 2);
  out.append(s.substr(0, n)).append("..").append(s.substr(s.size() - n));
  return out;
}

void Log(Level level, const std::source_location& loc, std::string msg) {
  const std::string location = Location(loc);
  // Dropped messages return here, before the line and its counter; the location is built first
  // because it is the key of the limit.
  if ((level == Level::kError || level == Level::kWarn) && Suppress(level, location, &msg)) return;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  const std::string_view lvl = kLevelLower[static_cast<int>(level)];
  const bool json = F().format == "json";
  std::string line;
  if (json) {
    if (!F().disable_timestamps) line = fmt::format("{{{}:{},", kit::Quote("ts"), kit::Quote(Timestamp()));
    line = fmt::format("{}{}:{},{}:{},{}:{}}}\n", line.empty() ? "{" : line, kit::Quote("level"), kit::Quote(lvl),
                       kit::Quote("caller"), kit::Quote(location), kit::Quote("msg"), kit::Quote(msg));
  } else if (F().disable_timestamps) {
    line = fmt::format("{}\t{}\t{}\n", lvl, location, msg);
  } else {
    line = fmt::format("{}\t{}\t{}\t{}\n", Timestamp(), lvl, location, msg);
  }
  Write(line);
  counters::Default()
      .GetOrCreateCounter(fmt::format("lumo_log_messages_total{{app_version={}, level={}, location={}}}",
                                      kit::Quote(""), kit::Quote(lvl), kit::Quote(location)))
      .Inc();
  // Comes after Write and the counter so that the line is out before the process ends or the
  // exception unwinds.
  if (level == Level::kFatal || (level == Level::kPanic && json)) kit::FatalExit(255, msg);
  if (level == Level::kPanic) throw PanicError(msg);
}

}  // namespace detail

struct LogThrottler::State {
  kit::Chan<kit::Unit> ch = kit::MakeChan<kit::Unit>(1);
};

// Does not wait: it fails while the one slot is full, and the caller then drops its message.
bool LogThrottler::Admit() { return state_->ch.TrySend(kit::Unit{}); }

LogThrottler* WithThrottler(std::string_view name, kit::Duration period) {
  State& s = S();
  std::lock_guard lock(s.throttlers_mu);
  auto it = s.throttlers.find(name);
  if (it != s.throttlers.end()) return it->second.get();
  auto st = std::make_shared<LogThrottler::State>();
  kit::Clock* c = s.clock.load();
  kit::Clock& clock = c != nullptr ? *c : kit::SystemClock();
  kit::Go(fmt::format("metric/log_throttler/{}", name), [st, period, &clock](std::stop_token stop) {
    kit::Chan<kit::Unit> stopped = kit::MakeChan<kit::Unit>(0);
    std::stop_callback close_on_stop(stop, [stopped] { stopped.Close(); });
    while (!stop.stop_requested()) {
      bool taken = false;
      kit::Select(kit::RecvCase(st->ch, [&taken] { taken = true; }), kit::RecvCase(stopped));
      if (!taken) continue;
      // Taking the entry has already freed the slot, so one more message can pass while the task
      // sleeps; its entry then stays in the slot until the period ends.
      kit::Select(kit::RecvCase(kit::After(period, clock)), kit::RecvCase(stopped));
    }
  });
  return s.throttlers.emplace(std::string(name), std::make_unique<LogThrottler>(st)).first->second.get();
}

size_t WriteLine(std::string_view bytes) {
  // The bytes go in as an argument, so braces in them are not read as a pattern. The full size is
  // returned even if the message is filtered, shortened or limited.
  Errorf("{}", bytes);
  return bytes.size();
}

}  // namespace logger
