// The log wire messages: the five protocol-buffer messages (proto3, package
// "proto", schema in testdata/log.proto) in which collected records travel to
// the log service. A LogGroupList, encoded here and compressed by
// util::MarshalCompressBuf, is the body of a put_logs request.
//
// Encoding, sizes and decoding are written by hand:
//   - Size() is the exact length of the encoding, computed without
//     allocating; group and list limits are measured with it.
//   - MarshalToSizedBuffer() fills a buffer of exactly Size() bytes so that
//     the encoding ends at its end: each group (or record) is measured, then
//     written forwards into the room in front of what follows it, with one
//     bounds check per record rather than per field. Each string is copied
//     once. The send path measures a list once (SizeWithGroups) and hands
//     the group sizes to the encoder.
//   - Unmarshal() appends to lists and overwrites singular fields; it does
//     not reset the receiver, and fields decoded before an error stay.
//     Unknown fields are skipped and not kept.
//
// Ownership: a LogGroup holds its records and tags, and a LogGroupList its
// groups, through shared pointers, because the pipeline puts one Log into a
// group and into the pieces it is split into, and one tag list into several
// groups. A Log owns its contents by value. A list element should never be
// null; the encoder and Size() treat a null element as an empty message so
// that they still agree with each other.
//
// Thread safety: none of the messages lock. Any number of threads may read
// (Size, Marshal*, String) a message at once, but a message must not be
// modified while it, or a group or list holding it, is being read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"

namespace proto {

// Decoder errors shared by every message (compare with kit::Is).
inline const kit::Error& ErrInvalidLength = kit::Sentinel("proto: negative length found during unmarshaling");
inline const kit::Error& ErrIntOverflow = kit::Sentinel("proto: integer overflow");
inline const kit::Error& ErrUnexpectedEndOfGroup = kit::Sentinel("proto: unexpected end of group");
inline const kit::Error& ErrUnexpectedEOF = kit::Sentinel("unexpected EOF");

// Text a record borrows from memory it shares with others (the line
// reader's read buffer): a view of the bytes and a share of the memory,
// which its owner neither frees nor overwrites while any share is held.
// Copies share the memory. A default one is empty and holds no share.
class LentText {
 public:
  LentText() = default;
  // The `size` bytes at `data`, kept alive (and unchanged) by `owner`.
  template <class Owner>
  LentText(const std::shared_ptr<Owner>& owner, const char* data, size_t size) : data_(owner, data), size_(size) {}

  // Whether the text holds a share of memory.
  explicit operator bool() const { return data_ != nullptr; }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // Leaves the last n bytes (at most all of them) out of the view.
  void remove_suffix(size_t n) { size_ -= n < size_ ? n : size_; }
  // Gives the share up.
  void reset() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::shared_ptr<const char> data_;  // points at the text's first byte
  size_t size_ = 0;
};

// One key/value of a record. Key and Value are byte strings (UTF-8 by
// convention, never checked).
//
// The value is either owned (Value) or lent (Lent, set only by the log
// input for a line whose text no processor touches, straight from its read
// buffer, so that the text is copied once, into the encoded body): a lent
// value stands in for Value, which is then empty. Whatever reads a value
// that may come from the log input reads Text(); whatever edits it calls
// Own() first.
struct LogContent {
  std::string Key;
  std::string Value;
  LentText Lent{};

  // The value, lent or owned.
  std::string_view Text() const { return Lent ? Lent.view() : std::string_view(Value); }
  // Makes a lent value an owned one (a copy into Value); nothing otherwise.
  void Own() {
    if (!Lent) return;
    Value.assign(Lent.view());
    Lent.reset();
  }

  int64_t Size() const;
  // A new buffer of exactly Size() bytes holding the encoding.
  kit::Result<std::vector<uint8_t>> Marshal() const;
  // Writes the encoding into the first Size() bytes of buf; an error when buf
  // is shorter. Returns the bytes written.
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  // Writes the encoding so that it ends exactly at the end of buf; an error
  // when buf is shorter than the encoding. Returns the bytes written.
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  kit::Error Unmarshal(std::span<const uint8_t> data);
  kit::Error Unmarshal(std::string_view data);
  void Reset();
  // The compact one-line text form, e.g. `Key: "a" Value: "b"`.
  std::string String() const;

  const std::string& GetKey() const { return Key; }
  // The owned value (empty while the value is lent; see Text()).
  const std::string& GetValue() const { return Value; }

  // Equal keys and values, whether lent or owned.
  friend bool operator==(const LogContent& a, const LogContent& b) { return a.Key == b.Key && a.Text() == b.Text(); }
};

// The only case of Log's oneof OptionalTimeNs: the nanoseconds below the
// record's millisecond.
struct Log_TimeNs {
  uint32_t TimeNs = 0;

  // Always 5: the tag 0x1D and four little-endian bytes.
  int64_t Size() const { return 5; }
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;

  friend bool operator==(const Log_TimeNs&, const Log_TimeNs&) = default;
};

// One record. Time is in milliseconds since the Unix epoch; OptionalTimeNs is
// set only for times parsed with nanosecond precision (set to 0 differs from
// unset).
struct Log {
  int64_t Time = 0;
  std::vector<LogContent> Contents;
  std::optional<Log_TimeNs> OptionalTimeNs;

  int64_t Size() const;
  kit::Result<std::vector<uint8_t>> Marshal() const;
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  kit::Error Unmarshal(std::span<const uint8_t> data);
  kit::Error Unmarshal(std::string_view data);
  void Reset();
  std::string String() const;

  int64_t GetTime() const { return Time; }
  const std::vector<LogContent>& GetContents() const { return Contents; }
  const std::optional<Log_TimeNs>& GetOptionalTimeNs() const { return OptionalTimeNs; }
  // TimeNs when the oneof is set, else 0.
  uint32_t GetTimeNs() const { return OptionalTimeNs ? OptionalTimeNs->TimeNs : 0; }

  friend bool operator==(const Log&, const Log&) = default;
};

// One tag of a group.
struct LogTag {
  std::string Key;
  std::string Value;

  int64_t Size() const;
  kit::Result<std::vector<uint8_t>> Marshal() const;
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  kit::Error Unmarshal(std::span<const uint8_t> data);
  kit::Error Unmarshal(std::string_view data);
  void Reset();
  std::string String() const;

  const std::string& GetKey() const { return Key; }
  const std::string& GetValue() const { return Value; }

  friend bool operator==(const LogTag&, const LogTag&) = default;
};

// The records of one file with their common source, tags, file name and
// context flow. Records and tags may be shared with other groups (see the
// file comment).
struct LogGroup {
  std::vector<std::shared_ptr<Log>> Logs;
  std::string Source;
  std::vector<std::shared_ptr<LogTag>> LogTags;
  std::string FileName;
  std::string ContextFlow;

  int64_t Size() const;
  kit::Result<std::vector<uint8_t>> Marshal() const;
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  kit::Error Unmarshal(std::span<const uint8_t> data);
  kit::Error Unmarshal(std::string_view data);
  void Reset();
  std::string String() const;

  const std::vector<std::shared_ptr<Log>>& GetLogs() const { return Logs; }
  const std::string& GetSource() const { return Source; }
  const std::vector<std::shared_ptr<LogTag>>& GetLogTags() const { return LogTags; }
  const std::string& GetFileName() const { return FileName; }
  const std::string& GetContextFlow() const { return ContextFlow; }

  // Compares the records and tags by value, not by pointer.
  friend bool operator==(const LogGroup& a, const LogGroup& b);
};

// The groups of one put_logs request.
struct LogGroupList {
  std::vector<std::shared_ptr<LogGroup>> LogGroups;

  int64_t Size() const;
  kit::Result<std::vector<uint8_t>> Marshal() const;
  kit::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  kit::Error Unmarshal(std::span<const uint8_t> data);
  kit::Error Unmarshal(std::string_view data);
  void Reset();
  std::string String() const;

  // Size() together with the encoded size of every group (0 for a null
  // one), in list order, for the MarshalToSizedBuffer below.
  int64_t SizeWithGroups(std::vector<int64_t>* group_sizes) const;
  // MarshalToSizedBuffer with the group sizes SizeWithGroups has just
  // returned, so that the groups are not measured a second time. The list
  // must not change in between; a group whose encoding no longer has its
  // size (or a count of sizes that does not match) is an error, and nothing
  // is ever written outside buf.
  kit::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf, std::span<const int64_t> group_sizes) const;

  const std::vector<std::shared_ptr<LogGroup>>& GetLogGroups() const { return LogGroups; }

  friend bool operator==(const LogGroupList& a, const LogGroupList& b);
};

// Size of a message that may be absent: 0 for null.
template <class M>
int64_t SizeOf(const M* m) {
  return m ? m->Size() : 0;
}
template <class M>
int64_t SizeOf(const std::shared_ptr<M>& m) {
  return m ? m->Size() : 0;
}

}  // namespace proto
