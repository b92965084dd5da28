/*
 * Makes read states and converts them between State, the plain value, and PackedState, which moves
 * unusual fields into a separately allocated Rare. NewState fills a State and has the identifier
 * derive its key. Packing, by constructor or Assign, asks NeedsRare whether a Rare is wanted and
 * stores the timestamp last, because SetTimestamp may itself create or drop the Rare. UnpackInto
 * reverses this. A field added to State must go through the constructor, both Assign methods and
 * UnpackInto, or it is lost on the way.
 */
#include "common/file/state.h"

#include <fmt/format.h>

#include "common/file/identifier.h"

namespace file {

kit::Result<State> NewState(std::shared_ptr<const file::FileInfo> info, std::string source,
                            std::string multi_collects_id, const StateIdentifier& identifier, kit::Duration ttl) {
  // Checked before anything is moved out, since the message still needs `source`. Null information
  // fails the same way.
  if (!info || !info->HasIdentity()) {
    return kit::Errorf("new state of {}: the file information carries no identity", source);
  }
  State s;
  s.Finished = true;
  s.FileStateOS = info->Identity();
  s.Source = std::move(source);
  s.Timestamp = typeconv::Time::Now();
  s.TTL = ttl;
  s.FileInfo = std::move(info);
  s.MultiCollectsId = std::move(multi_collects_id);
  // Comes last because GenerateID reads FileStateOS and MultiCollectsId from s; called earlier it
  // would make a key from empty fields.
  std::tie(s.Id, s.StateIdentifier) = identifier.GenerateID(s);
  return s;
}

// Leaves out ReadPath, LogFileVersionTimeMs, MultiCollectsId, JournalCheckpoint and the two check
// flags, so states that differ only there print alike.
std::string State::String() const {
  return fmt::format(
      "{{Id: {}, FileStateOS: {}, CheckSum: {}, Len: {}, Source: {}, Offset: {}, PackageSeq: {}, Timestamp: {}, "
      "TTL: {}, StateIdentifier: {}, Finished: {}, FileInfo: {}}}",
      Id, FileStateOS.String(), CheckSum, Len, Source, Offset, PackageSeq, Timestamp.String(), kit::FormatDuration(TTL),
      StateIdentifier, Finished, FileInfo ? FileInfo->String() : std::string("<nil>"));
}

std::string State::JsonString() const {
  kit::Result<std::string> j = EncodeStateJSON(*this);
  return j ? *j : j.error().Message();
}

// Id "1-2-3", checksum "abc" and Len 10 give "1-2-3-abc-10".
std::string State::UniqueID() const { return fmt::format("{}-{}-{}", Id, CheckSum, Len); }

// Formats the packed fields directly to spare an Unpack; it must stay in step with
// State::UniqueID, so that both forms of a state give the same text.
std::string PackedState::UniqueID() const { return fmt::format("{}-{}-{}", id_, check_sum_.view(), len_); }

PackedState::PackedState(State s)
    : id_(std::move(s.Id)),
      check_sum_(std::move(s.CheckSum)),
      source_(std::move(s.Source)),
      os_(s.FileStateOS),
      len_(s.Len),
      offset_(s.Offset),
      package_seq_(s.PackageSeq),
      version_time_ms_(s.LogFileVersionTimeMs),
      ttl_(s.TTL),
      info_(std::move(s.FileInfo)),
      finished_(s.Finished),
      skip_check_first_load_state_(s.SkipCheckFirstLoadState),
      is_truncate_(s.IsTruncate) {
  // Compares with source_, because s.Source has already been moved from in the initializer list.
  read_path_is_source_ = !s.ReadPath.empty() && s.ReadPath == source_.str();
  identifier_ = NameOf(s.StateIdentifier);
  // Has to run before the moves below, which empty the very fields it examines.
  if (NeedsRare(s, identifier_, read_path_is_source_)) {
    rare_ = std::make_unique<Rare>();
    if (!s.ReadPath.empty() && !read_path_is_source_) rare_->read_path = std::move(s.ReadPath);
    if (identifier_ == Name::kRare) rare_->state_identifier = std::move(s.StateIdentifier);
    rare_->multi_collects_id = std::move(s.MultiCollectsId);
    rare_->journal = std::move(s.JournalCheckpoint);
  }
  // With a fixed zone as the only unusual field, the Rare made above is still empty until this
  // call fills in the zone.
  SetTimestamp(s.Timestamp);
}

// kRare comes only from a non-empty name, whose text then goes into Rare. That keeps Rare::Empty
// false, so ClearReadPath and SetTimestamp do not drop a Rare that UnpackInto will read the name
// from.
PackedState::Name PackedState::NameOf(std::string_view identifier) {
  if (identifier.empty()) return Name::kEmpty;
  if (identifier == kNativeIdentifierName) return Name::kNative;
  if (identifier == kInodeOnlyIdentifierName) return Name::kInodeOnly;
  return Name::kRare;
}

bool PackedState::NeedsRare(const State& s, Name identifier, bool read_path_is_source) {
  return (!s.ReadPath.empty() && !read_path_is_source) || identifier == Name::kRare || !s.MultiCollectsId.empty() ||
         s.JournalCheckpoint.has_value() || s.Timestamp.zone().kind() == typeconv::Zone::Kind::kFixed;
}

// Keeps the Rare in step with the zone: a fixed zone creates one if needed, while UTC or local
// clears the stored zone and frees a Rare that held nothing else.
void PackedState::SetTimestamp(const typeconv::Time& t) {
  ts_sec_ = t.UnixSeconds();
  ts_nsec_ = t.Nanosecond();
  ts_zone_ = t.zone().kind();
  if (ts_zone_ == typeconv::Zone::Kind::kFixed) {
    if (!rare_) rare_ = std::make_unique<Rare>();
    rare_->zone = t.zone();
  } else if (rare_) {
    rare_->zone.reset();
    if (rare_->Empty()) rare_.reset();
  }
}

typeconv::Time PackedState::Timestamp() const {
  switch (ts_zone_) {
    case typeconv::Zone::Kind::kUTC:
      return typeconv::Time::Unix(ts_sec_, ts_nsec_, typeconv::Zone::UTC());
    case typeconv::Zone::Kind::kLocal:
      return typeconv::Time::Unix(ts_sec_, ts_nsec_, typeconv::Zone::Local());
    case typeconv::Zone::Kind::kFixed:
      break;
  }
  // Reached for a fixed zone; UTC stands in if no zone is stored, which changes the way the time
  // is shown but not the instant.
  return typeconv::Time::Unix(ts_sec_, ts_nsec_, rare_ && rare_->zone ? *rare_->zone : typeconv::Zone::UTC());
}

void PackedState::Assign(const State& s) {
  id_ = s.Id;
  // The texts held stay where they are the same (their other holders keep
  // sharing them).
  if (check_sum_.str() != s.CheckSum) check_sum_ = kit::SharedText(s.CheckSum);
  if (source_.str() != s.Source) source_ = kit::SharedText(s.Source);
  os_ = s.FileStateOS;
  len_ = s.Len;
  offset_ = s.Offset;
  package_seq_ = s.PackageSeq;
  version_time_ms_ = s.LogFileVersionTimeMs;
  ttl_ = s.TTL;
  // Skipping an equal pointer avoids needless changes to the shared reference count.
  if (info_ != s.FileInfo) info_ = s.FileInfo;
  finished_ = s.Finished;
  skip_check_first_load_state_ = s.SkipCheckFirstLoadState;
  is_truncate_ = s.IsTruncate;
  // Uses the source_ just assigned, so this must stay after the update of the path above.
  read_path_is_source_ = !s.ReadPath.empty() && s.ReadPath == source_.str();
  identifier_ = NameOf(s.StateIdentifier);
  if (!NeedsRare(s, identifier_, read_path_is_source_)) {
    // Dropped before SetTimestamp, which then finds no Rare to tidy up; the zone is UTC or local
    // here, so none is made again.
    rare_.reset();
    SetTimestamp(s.Timestamp);
    return;
  }
  if (!rare_) rare_ = std::make_unique<Rare>();
  // A Rare kept from the previous state may hold old values, so each of its fields is either
  // overwritten or cleared.
  if (!s.ReadPath.empty() && !read_path_is_source_) {
    rare_->read_path = s.ReadPath;
  } else {
    rare_->read_path.clear();
  }
  if (identifier_ == Name::kRare) {
    rare_->state_identifier = s.StateIdentifier;
  } else {
    rare_->state_identifier.clear();
  }
  rare_->multi_collects_id = s.MultiCollectsId;
  rare_->journal = s.JournalCheckpoint;
  SetTimestamp(s.Timestamp);
}

// Also does the work of the copy constructor, where the members still have their default values.
void PackedState::Assign(const PackedState& s) {
  id_ = s.id_;
  if (!check_sum_.SharesWith(s.check_sum_)) check_sum_ = s.check_sum_;
  if (!source_.SharesWith(s.source_)) source_ = s.source_;
  os_ = s.os_;
  len_ = s.len_;
  offset_ = s.offset_;
  package_seq_ = s.package_seq_;
  version_time_ms_ = s.version_time_ms_;
  ts_sec_ = s.ts_sec_;
  ts_nsec_ = s.ts_nsec_;
  ts_zone_ = s.ts_zone_;
  ttl_ = s.ttl_;
  if (info_ != s.info_) info_ = s.info_;
  identifier_ = s.identifier_;
  read_path_is_source_ = s.read_path_is_source_;
  finished_ = s.finished_;
  skip_check_first_load_state_ = s.skip_check_first_load_state_;
  is_truncate_ = s.is_truncate_;
  // No Rare in the source drops ours, two are copied in place to reuse the strings' room, and
  // otherwise a new one is made.
  if (!s.rare_) {
    rare_.reset();
  } else if (rare_) {
    *rare_ = *s.rare_;
  } else {
    rare_ = std::make_unique<Rare>(*s.rare_);
  }
}

void PackedState::ClearReadPath() {
  // The flag alone settles the case where the opened path is the Source; a different path lies in
  // Rare, which is freed if that was its last content.
  read_path_is_source_ = false;
  if (!rare_) return;
  rare_->read_path.clear();
  if (rare_->Empty()) rare_.reset();
}

const std::string& PackedState::ReadPath() const {
  // Not destroyed at exit, so the returned reference stays valid even during static destruction.
  // In the other cases the reference points into this object and lasts only until it changes.
  static const std::string* const none = new std::string();
  if (read_path_is_source_) return source_.str();
  return rare_ ? rare_->read_path : *none;
}

kit::SharedText PackedState::SharedReadPath() const {
  if (read_path_is_source_) return source_;
  // Only the Source case shares text; a differing path is made into a new SharedText on each call.
  return rare_ ? kit::SharedText(rare_->read_path) : kit::SharedText();
}

State PackedState::Unpack() const {
  State s;
  UnpackInto(s);
  return s;
}

// Writes or clears every field, because `s` may still hold another file's state and anything
// skipped would leak into this one. Strings are filled with assign to keep their capacity.
void PackedState::UnpackInto(State& s) const {
  s.Id.assign(id_);
  s.FileStateOS = os_;
  s.CheckSum.assign(check_sum_.str());
  s.Len = len_;
  s.Source.assign(source_.str());
  if (read_path_is_source_) {
    s.ReadPath.assign(source_.str());
  } else if (rare_) {
    s.ReadPath.assign(rare_->read_path);
  } else {
    s.ReadPath.clear();
  }
  s.Offset = offset_;
  s.PackageSeq = package_seq_;
  s.LogFileVersionTimeMs = version_time_ms_;
  s.Timestamp = Timestamp();
  s.TTL = ttl_;
  switch (identifier_) {
    case Name::kEmpty:
      s.StateIdentifier.clear();
      break;
    case Name::kNative:
      s.StateIdentifier.assign(kNativeIdentifierName);
      break;
    case Name::kInodeOnly:
      s.StateIdentifier.assign(kInodeOnlyIdentifierName);
      break;
    case Name::kRare:
      s.StateIdentifier.assign(rare_->state_identifier);
      break;
  }
  s.Finished = finished_;
  s.FileInfo = info_;
  s.SkipCheckFirstLoadState = skip_check_first_load_state_;
  s.IsTruncate = is_truncate_;
  // Without a Rare these two fields were empty when packed, so they are cleared here and not left
  // alone.
  if (rare_) {
    s.MultiCollectsId.assign(rare_->multi_collects_id);
    s.JournalCheckpoint = rare_->journal;
  } else {
    s.MultiCollectsId.clear();
    s.JournalCheckpoint.reset();
  }
}

}  // namespace file
