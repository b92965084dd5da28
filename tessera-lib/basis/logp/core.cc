/*
 * Decides which outputs take a log record, encodes it as one line and hands that line to a sink.
 * Control runs in two steps: Check collects the cores that accept the record, then Write is called
 * on those, and Write does not test the level again. The selective and multi cores pass Check
 * inward, so what gets collected is the wrapped cores rather than the wrappers. With makes new
 * cores that share the old sink, and the mutex in each sink defined here keeps lines from
 * different threads whole.
 */
#include "basis/logp/core.h"

#include <unistd.h>

#include <cerrno>

#include "platform/osenv/error.h"

namespace logp {

namespace {

// A level without a text prints as "LEVEL", so the second column is never blank.
std::string_view LevelText(RecordLevel level) {
  std::string_view text = RecordLevelText(level);
  return text.empty() ? std::string_view("LEVEL") : text;
}

class NopCore final : public Core {
 public:
  bool Enabled(RecordLevel) const override { return false; }
  void Check(const Entry&, CheckedCores&) override {}
  std::shared_ptr<Core> With(std::span<const Field>) const override { return NewNopCore(); }
  kit::Error Write(const Entry&, std::span<const Field>) override { return {}; }
  kit::Error Sync() override { return {}; }
};

class OutputCore final : public Core {
 public:
  OutputCore(std::shared_ptr<WriteSyncer> sink, RecordLevel min_level, std::string context_json)
      : sink_(std::move(sink)), min_level_(min_level), context_json_(std::move(context_json)) {}

  bool Enabled(RecordLevel level) const override { return level >= min_level_; }

  void Check(const Entry& entry, CheckedCores& out) override {
    // Adds a plain pointer without taking ownership, so this core must outlive the use of `out`.
    if (Enabled(entry.level)) out.Add(this);
  }

  // Encodes the context fields once, so that each later record only copies the finished text. New
  // fields go after the existing ones: context "a": 1 with a field b of 2 becomes "a": 1, "b": 2,
  // without braces, which EncodeLine adds.
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    if (fields.empty()) return std::make_shared<OutputCore>(sink_, min_level_, context_json_);
    fmt::memory_buffer buf;
    buf.append(context_json_);
    for (const Field& f : fields) {
      // Testing the buffer rather than an index covers both cases: no comma before the first field
      // of an empty context, and one after inherited context.
      if (buf.size() > 0) buf.append(std::string_view(", "));
      AppendFieldJson(buf, f);
    }
    return std::make_shared<OutputCore>(sink_, min_level_, fmt::to_string(buf));
  }

  kit::Error Write(const Entry& entry, std::span<const Field> fields) override {
    fmt::memory_buffer line;
    EncodeLine(line, entry, context_json_, fields);
    return sink_->Write(std::string_view(line.data(), line.size()));
  }

  kit::Error Sync() override { return sink_->Sync(); }

 private:
  std::shared_ptr<WriteSyncer> sink_;
  RecordLevel min_level_;
  std::string context_json_;
};

class SelectiveCore final : public Core {
 public:
  SelectiveCore(std::shared_ptr<const std::set<std::string, std::less<>>> selectors, std::shared_ptr<Core> core)
      : selectors_(std::move(selectors)), all_(selectors_->count("*") > 0), core_(std::move(core)) {}

  bool Enabled(RecordLevel level) const override { return core_->Enabled(level); }

  void Check(const Entry& entry, CheckedCores& out) override {
    if (!core_->Enabled(entry.level)) return;
    // The match is on the whole logger name: selector "a" does not admit debug records of "a.b".
    // Only debug records are filtered by name.
    if (entry.level == RecordLevel::kDebug && !all_ && selectors_->count(entry.logger_name) == 0) return;
    core_->Check(entry, out);
  }

  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    auto inner = core_->With(fields);
    if (selectors_->empty()) return inner;
    return std::make_shared<SelectiveCore>(selectors_, std::move(inner));
  }

  kit::Error Write(const Entry& entry, std::span<const Field> fields) override { return core_->Write(entry, fields); }
  kit::Error Sync() override { return core_->Sync(); }

 private:
  // Must stay declared before all_, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<const std::set<std::string, std::less<>>> selectors_;
  bool all_;
  std::shared_ptr<Core> core_;
};

class MultiCore final : public Core {
 public:
  explicit MultiCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}

  bool Enabled(RecordLevel level) const override {
    for (const auto& c : cores_) {
      if (c->Enabled(level)) return true;
    }
    return false;
  }

  void Check(const Entry& entry, CheckedCores& out) override {
    // Each child applies its own level and selectors, so one record may be taken by some children
    // and not by others.
    for (const auto& c : cores_) c->Check(entry, out);
  }

  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    std::vector<std::shared_ptr<Core>> next;
    next.reserve(cores_.size());
    for (const auto& c : cores_) next.push_back(c->With(fields));
    return std::make_shared<MultiCore>(std::move(next));
  }

  kit::Error Write(const Entry& entry, std::span<const Field> fields) override {
    std::vector<kit::Error> errs;
    // A failing child does not stop the later ones; their errors are joined into one result. The
    // same holds for Sync.
    for (const auto& c : cores_) errs.push_back(c->Write(entry, fields));
    return kit::Join(errs);
  }

  kit::Error Sync() override {
    std::vector<kit::Error> errs;
    for (const auto& c : cores_) errs.push_back(c->Sync());
    return kit::Join(errs);
  }

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

class StdoutWriter final : public WriteSyncer {
 public:
  kit::Error Write(std::string_view line) override {
    // Held across the whole loop, because one line may need several write calls and another
    // thread's line must not land between them.
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < line.size()) {
      // write may accept only part of the data: if it takes 60 of 100 bytes, done becomes 60 and
      // the next call sends the remaining 40. A call interrupted by a signal before writing
      // anything is simply repeated.
      ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return osenv::Errno(errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  // Lines go straight to the descriptor; there is nothing buffered to flush.
  kit::Error Sync() override { return {}; }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<WriteSyncer> StdoutSink() {
  static const std::shared_ptr<WriteSyncer> sink = std::make_shared<StdoutWriter>();
  return sink;
}

kit::Error MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  data_.append(line);
  return {};
}

std::string MemorySink::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

// Contents takes the lock and returns a copy, so the splitting runs unlocked; locking mu_ here
// around that call would deadlock. "a\n\nb" gives "a", "" and "b", while a final line feed adds no
// empty entry.
std::vector<std::string> MemorySink::Lines() const {
  std::string all = Contents();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::shared_ptr<Core> NewNopCore() {
  static const std::shared_ptr<Core> nop = std::make_shared<NopCore>();
  return nop;
}

std::shared_ptr<Core> NewOutputCore(std::shared_ptr<WriteSyncer> sink, RecordLevel min_level) {
  return std::make_shared<OutputCore>(std::move(sink), min_level, std::string());
}

std::shared_ptr<Core> NewSelectiveCore(std::set<std::string> selectors, std::shared_ptr<Core> core) {
  // Copied into a set with a transparent comparator, so that Check can look up a string_view name
  // without building a std::string for each debug record.
  auto set = std::make_shared<std::set<std::string, std::less<>>>(selectors.begin(), selectors.end());
  return std::make_shared<SelectiveCore>(std::move(set), std::move(core));
}

std::shared_ptr<Core> NewMultiCore(std::vector<std::shared_ptr<Core>> cores) {
  return std::make_shared<MultiCore>(std::move(cores));
}

std::string_view ShortCaller(std::string_view file) {
  size_t last = file.rfind('/');
  // "/src/logp/core.cc" becomes "logp/core.cc"; a path with fewer than two slashes comes back
  // whole. The test for 0 also keeps last - 1 from wrapping around for a path such as "/core.cc".
  if (last == std::string_view::npos || last == 0) return file;
  size_t prev = file.rfind('/', last - 1);
  if (prev == std::string_view::npos) return file;
  return file.substr(prev + 1);
}

void EncodeLine(fmt::memory_buffer& out, const Entry& entry, std::string_view context_json,
                std::span<const Field> fields) {
  AppendTime(out, entry.time);
  out.push_back('\t');
  out.append(LevelText(entry.level));
  // An absent name or caller takes its tab with it, so the message is the fifth column only when
  // both are present.
  if (!entry.logger_name.empty()) {
    out.push_back('\t');
    out.push_back('[');
    out.append(entry.logger_name);
    out.push_back(']');
  }
  if (entry.has_caller) {
    out.push_back('\t');
    out.append(ShortCaller(entry.caller.file_name()));
    fmt::format_to(fmt::appender(out), ":{}", entry.caller.line());
  }
  out.push_back('\t');
  out.append(entry.message);
  if (!context_json.empty() || !fields.empty()) {
    out.append(std::string_view("\t{"));
    out.append(context_json);
    for (size_t i = 0; i < fields.size(); ++i) {
      // Joins context and fields into one object: the first field needs a comma only when context
      // text precedes it.
      if (i > 0 || !context_json.empty()) out.append(std::string_view(", "));
      AppendFieldJson(out, fields[i]);
    }
    out.push_back('}');
  }
  out.push_back('\n');
}

}  // namespace logp
