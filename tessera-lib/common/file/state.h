// The read state of one file: identity, position, checksum, sequence
// numbers and times.
//
// A State is what the log input knows about a file it reads, and the unit
// the checkpoint store saves and loads. Its key (Id) is made from the file's
// identity by the process-wide state identifier (identifier.h), so a renamed
// file keeps its state and a new file under an old name gets a new one.
//
// A State is a value: whoever holds one owns its copy (the log input's
// table, a harvester, the acknowledger, the checkpoint store). The file
// information inside is shared read-only between copies.
//
// Stored form: the JSON object of JsonString, with the twelve keys of the
// fields tagged `json:"..."` below, in that order, every key always present.
// The same keys name the fields in the structure form an older registry is
// imported from (typeconv::Convert, `struct:"..."` tags).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "typeconv/time.h"
#include "brisa/describe.h"
#include "common/file/file_info.h"
#include "common/file/state_os.h"
#include "kit/duration.h"
#include "kit/result.h"
#include "kit/shared_text.h"

namespace file {

// Position of a journal input.
class StateIdentifier;

struct JournalCheckpoint {
  std::string ConfigID;
  std::string Cursor;
};
BRISA_DESCRIBE_BEGIN(JournalCheckpoint, "file.JournalCheckpoint")
  BRISA_FIELD(ConfigID, "")
  BRISA_FIELD(Cursor, "")
BRISA_DESCRIBE_END()

struct State {
  // The state's key, made by the state identifier.
  std::string Id;
  StateOS FileStateOS;
  // Checksum text of the file's first Len bytes, set by the log input.
  std::string CheckSum;
  int64_t Len = 0;
  // Absolute path under which the file was found.
  std::string Source;
  // Path actually opened (differs from Source when Source is a link). Not
  // stored.
  std::string ReadPath;
  // Read position in bytes from the start of the file.
  int64_t Offset = 0;
  // Count of log groups produced from this file.
  int64_t PackageSeq = 0;
  // Milliseconds since the Unix epoch identifying the file's version.
  int64_t LogFileVersionTimeMs = 0;
  // When the state was made or last updated.
  typeconv::Time Timestamp;
  // Lifetime of a finished state after Timestamp: 0 drops it at the next
  // clean-up, a negative value never.
  kit::Duration TTL{0};
  // Name of the identifier that made Id ("native" or "inode_only").
  std::string StateIdentifier;
  // No harvester reads the file. Not stored.
  bool Finished = false;
  // The file's information as last obtained. Not stored.
  std::shared_ptr<const file::FileInfo> FileInfo;
  // Flags of the log input's state checks. Not stored.
  bool SkipCheckFirstLoadState = false;
  bool IsTruncate = false;
  // Tells apart collections of one file by several rules; "" when unused.
  std::string MultiCollectsId;
  // Position of a journal input. Not stored.
  std::optional<file::JournalCheckpoint> JournalCheckpoint;

  // The fields for the log input's state dump.
  std::string String() const;
  // The stored JSON form; the error's text when it cannot be encoded.
  std::string JsonString() const;
  // "<Id>-<CheckSum>-<Len>".
  std::string UniqueID() const;
};
BRISA_DESCRIBE_BEGIN(State, "file.State")
  BRISA_FIELD(Id, R"(json:"id" struct:"id")")
  BRISA_FIELD(FileStateOS, R"(json:"FileStateOS" struct:"FileStateOS")")
  BRISA_FIELD(CheckSum, R"(json:"check_sum" struct:"check_sum")")
  BRISA_FIELD(Len, R"(json:"len" struct:"len")")
  BRISA_FIELD(Source, R"(json:"source" struct:"source")")
  BRISA_FIELD(ReadPath, R"(json:"-" struct:"-")")
  BRISA_FIELD(Offset, R"(json:"offset" struct:"offset")")
  BRISA_FIELD(PackageSeq, R"(json:"package_seq" struct:"package_seq")")
  BRISA_FIELD(LogFileVersionTimeMs, R"(json:"log_file_version_time_ms" struct:"log_file_version_time_ms")")
  BRISA_FIELD(Timestamp, R"(json:"timestamp" struct:"timestamp")")
  BRISA_FIELD(TTL, R"(json:"ttl" struct:"ttl")")
  BRISA_FIELD(StateIdentifier, R"(json:"identifier_name" struct:"identifier_name")")
  BRISA_FIELD(Finished, R"(json:"-" struct:"-")")
  BRISA_FIELD(FileInfo, R"(json:"-" struct:"-")")
  BRISA_FIELD(SkipCheckFirstLoadState, R"(json:"-" struct:"-")")
  BRISA_FIELD(IsTruncate, R"(json:"-" struct:"-")")
  BRISA_FIELD(MultiCollectsId, R"(json:"multi_collects_id" struct:"multi_collects_id")")
  BRISA_FIELD(JournalCheckpoint, R"(json:"-" struct:"-")")
BRISA_DESCRIBE_END()

// A State kept at rest among the states of many files (the log input's
// table, the checkpoint store's pending states, a harvester's own state):
// the fields that nearly every file leaves empty or alike take no room of
// their own (a path opened that is the Source, no collection id, no journal
// position, one of the built-in identifier names, a timestamp in the UTC or
// the local zone), so that an entry takes about 160 bytes instead of the
// 416 of a State. The path and the checksum
// are held as kit::SharedText: a packed state assigned from another (a
// harvester's state stored in the table) holds the other's texts, not
// copies. Unpack gives back the State as it was packed, field for field.
class PackedState {
 public:
  PackedState() = default;
  explicit PackedState(State s);
  PackedState(const PackedState& o) { Assign(o); }
  PackedState& operator=(const PackedState& o) {
    if (this != &o) Assign(o);
    return *this;
  }
  PackedState(PackedState&&) noexcept = default;
  PackedState& operator=(PackedState&&) noexcept = default;

  State Unpack() const;
  // The same written over `s`, every field, in the room its strings
  // already have: a State kept for reuse takes a file's state again
  // without allocating.
  void UnpackInto(State& s) const;
  // Packs `s` in place of what this holds, in the room the strings already
  // have: storing a file's state again (the same Id, path and checksum,
  // numbers moved on) makes no copy of the State and allocates nothing.
  void Assign(const State& s);
  // The same for a packed state: its path is shared, not copied.
  void Assign(const PackedState& s);
  // Forgets the path opened: ReadPath reads as empty from then on.
  void ClearReadPath();
  void SetTimestamp(const typeconv::Time& t);

  const std::string& Id() const { return id_; }
  const std::string& CheckSum() const { return check_sum_.str(); }
  // The checksum, as the holders of this file's state share it.
  const kit::SharedText& SharedCheckSum() const { return check_sum_; }
  int64_t Len() const { return len_; }
  const std::string& Source() const { return source_.str(); }
  // The path, as the holders of this file's path share it.
  const kit::SharedText& SharedSource() const { return source_; }
  // The path opened: Source unless it differs; shared as Source is where
  // it is Source.
  const std::string& ReadPath() const;
  kit::SharedText SharedReadPath() const;
  const StateOS& FileStateOS() const { return os_; }
  int64_t Offset() const { return offset_; }
  int64_t PackageSeq() const { return package_seq_; }
  int64_t LogFileVersionTimeMs() const { return version_time_ms_; }
  bool Finished() const { return finished_; }
  typeconv::Time Timestamp() const;
  kit::Duration TTL() const { return ttl_; }
  const std::shared_ptr<const FileInfo>& Info() const { return info_; }
  bool SkipCheckFirstLoadState() const { return skip_check_first_load_state_; }
  bool IsTruncate() const { return is_truncate_; }

  // What the holder of a file's state moves as it reads.
  void SetOffset(int64_t offset) { offset_ = offset; }
  void SetPackageSeq(int64_t seq) { package_seq_ = seq; }
  void SetFinished(bool finished) { finished_ = finished; }
  void SetSkipCheckFirstLoadState(bool skip) { skip_check_first_load_state_ = skip; }
  void SetIsTruncate(bool truncate) { is_truncate_ = truncate; }

  // As State's.
  std::string String() const { return Unpack().String(); }
  std::string UniqueID() const;

 private:
  // The fields kept only when they hold something unusual.
  struct Rare {
    std::string read_path;
    std::string multi_collects_id;
    std::string state_identifier;
    std::optional<JournalCheckpoint> journal;
    // The timestamp's zone when it is a fixed one.
    std::optional<typeconv::Zone> zone;
    bool Empty() const {
      return read_path.empty() && multi_collects_id.empty() && state_identifier.empty() && !journal && !zone;
    }
  };
  enum class Name : uint8_t { kEmpty, kNative, kInodeOnly, kRare };
  static Name NameOf(std::string_view identifier);
  // Whether `s` has a field kept only in Rare.
  static bool NeedsRare(const State& s, Name identifier, bool read_path_is_source);

  std::string id_;
  kit::SharedText check_sum_;
  kit::SharedText source_;
  StateOS os_;
  int64_t len_ = 0;
  int64_t offset_ = 0;
  int64_t package_seq_ = 0;
  int64_t version_time_ms_ = 0;
  // The timestamp: its instant, and its zone's kind (a fixed zone in Rare).
  int64_t ts_sec_ = typeconv::Time::kZeroUnix;
  int32_t ts_nsec_ = 0;
  typeconv::Zone::Kind ts_zone_ = typeconv::Zone::Kind::kUTC;
  kit::Duration ttl_{0};
  std::shared_ptr<const FileInfo> info_;
  std::unique_ptr<Rare> rare_;
  Name identifier_ = Name::kEmpty;
  bool read_path_is_source_ = false;
  bool finished_ = false;
  bool skip_check_first_load_state_ = false;
  bool is_truncate_ = false;
};

// A new state for the file of `info` (which must carry an identity) found
// under `source`: Finished, FileStateOS, Source, FileInfo and
// MultiCollectsId from the arguments, Timestamp now, TTL `ttl` (the
// agent's `checkpointer.clean_inactive`), Id and StateIdentifier from
// `identifier`. Information without identity is an error.
kit::Result<State> NewState(std::shared_ptr<const file::FileInfo> info, std::string source,
                            std::string multi_collects_id, const StateIdentifier& identifier, kit::Duration ttl);

// The stored JSON form of a state, through the codec's compatible
// configuration; fails only for a timestamp outside the years 0 to 9999.
kit::Result<std::string> EncodeStateJSON(const State& s);

// Reads the stored JSON form (one object, only white space after it) into
// *s, as the checkpoint store loads its rows. Stored keys that are missing,
// and null values, leave the fields as they were; unknown keys and the
// fields that are never stored are not touched. A value of the wrong type or
// a syntax error fails with the codec's error, and *s may then be partly
// written (every other key is still read), so decode into a fresh state.
kit::Error DecodeStateJSON(std::string_view text, State* s);

}  // namespace file
