// Taking a parser's source field out of a record and adding the fields it
// parsed, as the parsing processors share them, with the texts of the new
// fields (FieldText) and the keys they are named by (FieldKeys). Plain
// functions over the caller's list; safe for concurrent calls on different
// lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proto/log.h"
#include "pipeline/processors/util/trim.h"

namespace procutil {

// The text of a new field's key or value, copied into the field as it is
// built (a field constructed from it holds the string the conversion
// returns). `end` bounds the bytes readable from the text on (a string's
// final zero counts); a text that fits a string's inline room and has that
// room of readable bytes is copied by a move of that fixed size, which
// compiles to a few instructions where a copy of the text's own length
// calls the C library. Without `end` only the text itself is read.
class FieldText {
 public:
  // A string's inline room.
  static constexpr size_t kRoom = 15;

  FieldText() = default;
  explicit FieldText(std::string_view text) : FieldText(text, text.data() + text.size()) {}
  // Roomy: 1 to kRoom bytes (the size of an empty text, less one, wraps
  // around past the room) with kRoom readable from the start.
  FieldText(std::string_view text, const char* end)
      : text_(text), end_(end), roomy_(text.size() - 1 < kRoom && end - text.data() >= static_cast<ptrdiff_t>(kRoom)) {}

  std::string_view text() const { return text_; }
  const char* end() const { return end_; }

  operator std::string() const {
    // Both results are built where the string is to be, neither moved.
    return roomy_ ? RoomyCopy(text_) : std::string(text_);
  }

 private:
  friend class FieldKeys;
  // For a text known to have the room.
  FieldText(std::string_view text, const char* end, bool roomy) : text_(text), end_(end), roomy_(roomy) {}

  static std::string RoomyCopy(std::string_view text) {
    std::string s(text.data(), kRoom);
    s.erase(text.size());
    return s;
  }

  std::string_view text_;
  const char* end_ = nullptr;
  bool roomy_ = false;
};

// The keys a parser names its fields by, each in a zero-padded slot of at
// least FieldText::kRoom + 1 bytes, so that they are copied by fixed-size
// moves. Read-only once built; safe for concurrent reads.
class FieldKeys {
 public:
  explicit FieldKeys(const std::vector<std::string>& keys);

  // The i-th key as the text of a field.
  FieldText Text(size_t i) const {
    const Slot& slot = slots_[i];
    const char* at = room_.data() + slot.at;
    return FieldText(std::string_view(at, slot.size), at + slot.room, slot.size - 1 < FieldText::kRoom);
  }
  // No key but "" is named twice.
  bool distinct() const { return distinct_; }

 private:
  struct Slot {
    size_t at, size, room;
  };
  std::string room_;
  std::vector<Slot> slots_;
  bool distinct_ = true;
};

// Removes the first content whose key is `field` from `contents` (the others
// keep their order) and hands back its value; nullopt, and the list
// unchanged, when there is none.
std::optional<std::string> TakeField(std::vector<proto::LogContent>& contents, std::string_view field);

// What becomes of a source field the processor keeps (TakeSource).
enum class Kept {
  kInPlace,  // the value is read where it stands
  kCopied,   // the value is copied out first: the parse appends while it reads
};

// The value of content `at`, the source field of a processor that parses it
// into new fields. Unless `keep_source`, the content leaves the list (the
// others keep their order) and its value moves into `held`, which the
// result then views. With `keep_source` the content stays: the result views
// its value in place (good until the list next changes), or, with
// Kept::kCopied, a copy in `held`.
std::string_view TakeSource(std::vector<proto::LogContent>& contents, size_t at, bool keep_source, Kept kept,
                            std::string& held);

// Appends the content {key, value after `trim_values`}. Nothing is added
// for an empty key, nor for a value that trims to "" unless
// `allow_empty_values`.
void AddField(std::vector<proto::LogContent>& contents, std::string_view key, std::string_view value,
              const TrimConfig& trim_values, bool allow_empty_values);
// As above, the texts copied as FieldText says; the value is trimmed.
void AddField(std::vector<proto::LogContent>& contents, FieldText key, FieldText value, const TrimConfig& trim_values,
              bool allow_empty_values);

}  // namespace procutil
