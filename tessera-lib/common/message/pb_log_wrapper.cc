#include "common/message/pb_log_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "basis/logp/logger.h"
#include "basis/metric/metric_list.h"
#include "common/config.h"
#include "common/proto/wire.h"

namespace message {

namespace {

// Bytes one content adds to a record: its one-byte field tag, the varint
// length and the content's own encoding.
int64_t ContentFieldLen(int64_t content_size) { return proto::wire::DelimitedLen(static_cast<uint64_t>(content_size)); }

std::shared_ptr<PbLogWrapper> NewPiece(int64_t time) {
  auto log = std::make_shared<proto::Log>();
  log->Time = time;
  return PbLogWrapper::New(std::move(log), 0);
}

}  // namespace

std::shared_ptr<PbLogWrapper> PbLogWrapper::New(std::shared_ptr<proto::Log> log, int64_t size) {
  auto w = std::make_shared<PbLogWrapper>(Token{});
  w->SetPbLog(std::move(log));
  w->Size = size;
  return w;
}

std::shared_ptr<PbLogWrapper> PbLogWrapper::NewInline(int64_t time, proto::LogContent first) {
  auto w = std::make_shared<PbLogWrapper>(Token{});
  w->inline_pb_log_.Time = time;
  w->inline_pb_log_.Contents.push_back(std::move(first));
  return w;
}

std::shared_ptr<proto::Log> PbLogWrapper::TakePbLog(std::shared_ptr<PbLogWrapper>&& w) {
  PbLogWrapper* const raw = w.get();
  if (raw->pb_log_ == &raw->inline_pb_log_) return std::shared_ptr<proto::Log>(std::move(w), &raw->inline_pb_log_);
  std::shared_ptr<proto::Log> record = raw->separate_;
  w.reset();
  return record;
}

std::shared_ptr<proto::Log> PbLogWrapper::SharedPbLog() { return ShareRecord(shared_from_this()); }

std::shared_ptr<proto::Log> PbLogWrapper::ShareRecord(const std::shared_ptr<PbLogWrapper>& w) {
  if (w->pb_log_ == &w->inline_pb_log_) return std::shared_ptr<proto::Log>(w, &w->inline_pb_log_);
  return w->separate_;
}

void PbLogWrapper::ReleaseLent() {
  for (proto::LogContent& c : inline_pb_log_.Contents) c.Lent.reset();
}

void PbLogWrapper::Forget() {
  separate_.reset();
  pb_log_ = &inline_pb_log_;
  Size = 0;
  inline_pb_log_ = proto::Log{};
}

void PbLogWrapper::PrefetchForReuse(int level) const {
  switch (level) {
    case 0:
      __builtin_prefetch(this, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(this) + sizeof(*this) - 1, 1);
      return;
    case 1:
      if (!inline_pb_log_.Contents.empty()) __builtin_prefetch(inline_pb_log_.Contents.data(), 1);
      return;
    default:
      if (inline_pb_log_.Contents.empty()) return;
      const std::string& text = inline_pb_log_.Contents.front().Value;
      // The next text is about as long as the last; a long one is only
      // begun on.
      const char* p = text.data();
      const size_t n = std::min<size_t>(text.size(), 1024);
      for (size_t off = 0; off < n; off += 64) __builtin_prefetch(p + off, 1);
      return;
  }
}

void PbLogWrapper::Reuse(int64_t time, proto::LogContent&& first, std::string* replaced) {
  // The share of lent memory the slot's last record held goes first: a
  // locked count waits for every store before it, and the stores below go
  // to memory that is rarely cached.
  if (!inline_pb_log_.Contents.empty()) inline_pb_log_.Contents.front().Lent.reset();
  separate_.reset();
  pb_log_ = &inline_pb_log_;
  Size = 0;
  proto::Log& log = inline_pb_log_;
  log.Time = time;
  log.OptionalTimeNs.reset();
  if (log.Contents.empty()) {
    log.Contents.push_back(std::move(first));
    if (replaced) replaced->clear();
    return;
  }
  log.Contents.resize(1);
  proto::LogContent& c = log.Contents.front();
  c.Key = std::move(first.Key);
  c.Lent = std::move(first.Lent);
  if (replaced) {
    c.Value.swap(first.Value);
    *replaced = std::move(first.Value);
  } else {
    c.Value = std::move(first.Value);
  }
}

void PbLogWrapper::SetPbLog(std::shared_ptr<proto::Log> log) {
  separate_ = log ? std::move(log) : std::make_shared<proto::Log>();
  pb_log_ = separate_.get();
}

bool PbLogWrapper::UsesInlineStorage() const { return pb_log_ == &inline_pb_log_ && !inline_pb_log_.Contents.empty(); }

std::string PbLogWrapper::String() const { return fmt::format("{{PbLog: {}, Size: {}}}", pb_log_->String(), Size); }

bool PbLogWrapper::Equal(const PbLogWrapper& other) const { return *pb_log_ == *other.pb_log_ && Size == other.Size; }

bool PbLogWrapper::AppendContentMoreThanSize(const proto::LogContent& content, int64_t limit) {
  pb_log_->Contents.push_back(content);
  const int64_t size = pb_log_->Size();
  if (size <= limit) {
    Size = size;
    return false;
  }
  pb_log_->Contents.pop_back();
  return true;
}

std::vector<std::shared_ptr<PbLogWrapper>> PbLogWrapper::SplitLogWrapper(bool first_piece_only, int64_t limit) const {
  std::vector<std::shared_ptr<PbLogWrapper>> pieces;
  const int64_t time = pb_log_->Time;
  auto piece = NewPiece(time);
  const int64_t empty_size = piece->PbLog()->Size();
  piece->Size = empty_size;

  // Sizes grow by each content's field length, so the piece's size is kept
  // incrementally instead of re-encoding the piece after every append
  // (which would be quadratic in the number of contents).
  auto fits = [&](const PbLogWrapper& p, int64_t field_len) { return p.Size + field_len <= limit; };
  auto append = [](PbLogWrapper& p, const proto::LogContent& c, int64_t field_len) {
    p.pb_log_->Contents.push_back(c);
    p.Size += field_len;
  };

  for (const proto::LogContent& c : pb_log_->Contents) {
    const int64_t content_size = c.Size();
    if (content_size > limit) {
      metric::AbandonLogContentCnt.Add(1);
      continue;
    }
    const int64_t field_len = ContentFieldLen(content_size);
    if (fits(*piece, field_len)) {
      append(*piece, c, field_len);
      continue;
    }
    if (piece->pb_log_->Contents.empty()) {
      // Within the limit alone but not together with the record's time
      // field: no piece can hold it. Count it like an oversized content
      // rather than emitting an empty record.
      metric::AbandonLogContentCnt.Add(1);
      continue;
    }
    pieces.push_back(std::move(piece));
    if (first_piece_only) {
      metric::AbandonLogContentCnt.Add(1);
      return pieces;
    }
    piece = NewPiece(time);
    piece->Size = empty_size;
    if (fits(*piece, field_len)) {
      append(*piece, c, field_len);
    } else {
      metric::AbandonLogContentCnt.Add(1);
    }
  }
  if (!piece->pb_log_->Contents.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::shared_ptr<PbLogWrapper>> PbLogWrapper::SplitPbLogForReserve(int64_t max_pb_log_size) const {
  return SplitLogWrapper(false, max_pb_log_size);
}

std::vector<std::shared_ptr<PbLogWrapper>> PbLogWrapper::SplitPbLogForReserveForwardPart(
    int64_t max_pb_log_size) const {
  return SplitLogWrapper(true, max_pb_log_size);
}

std::string String(const PbLogWrapper* w) { return w ? w->String() : "nil"; }

bool UsesInlineStorage(const PbLogWrapper* w) { return w && w->UsesInlineStorage(); }

std::vector<std::shared_ptr<PbLogWrapper>> SplitLogByReservePolicy(const std::shared_ptr<proto::Log>& record,
                                                                   std::string_view policy, const logp::Logger& log,
                                                                   int64_t max_pb_log_size) {
  std::vector<std::shared_ptr<PbLogWrapper>> parts;
  if (!record) return parts;
  const int64_t size = record->Size();
  if (size <= max_pb_log_size) {
    parts.push_back(PbLogWrapper::New(record, size));
    return parts;
  }
  metric::SplitLogCnt.Add(1);
  if (policy == kReserveLogPolicyAbandon) {
    metric::AbandonLogCnt.Add(1);
    log.Warnf("abandon log for reserveLogPolicy is abandon");
    return parts;
  }
  auto source = PbLogWrapper::New(record, size);
  return source->SplitLogWrapper(policy == kReserveLogPolicyReserveForward, max_pb_log_size);
}

int64_t HeldSize(const proto::Log& record) {
  // What the allocator takes for itself with each allocation.
  constexpr int64_t kAllocation = 16;
  auto text = [](const std::string& s) -> int64_t {
    // A short text lives inside its content.
    return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) + 1 + kAllocation : 0;
  };
  int64_t held = static_cast<int64_t>(sizeof(PbLogWrapper) + sizeof(std::shared_ptr<proto::Log>));
  if (record.Contents.capacity() > 0) {
    held += static_cast<int64_t>(record.Contents.capacity() * sizeof(proto::LogContent)) + kAllocation;
  }
  for (const proto::LogContent& c : record.Contents) {
    held += text(c.Key) + text(c.Value);
    // A lent value keeps its bytes alive in the read memory it came from.
    if (c.Lent) held += static_cast<int64_t>(c.Lent.size());
  }
  return held;
}

}  // namespace message
