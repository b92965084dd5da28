#include "common/file/state.h"

#include <fmt/format.h>

#include "common/file/identifier.h"

namespace file {

kit::Result<State> NewState(std::shared_ptr<const file::FileInfo> info, std::string source,
                            std::string multi_collects_id, const StateIdentifier& identifier, kit::Duration ttl) {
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
  std::tie(s.Id, s.StateIdentifier) = identifier.GenerateID(s);
  return s;
}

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

std::string State::UniqueID() const { return fmt::format("{}-{}-{}", Id, CheckSum, Len); }

std::string PackedState::UniqueID() const { return fmt::format("{}-{}-{}", id_, check_sum_, len_); }

PackedState::PackedState(State s)
    : id_(std::move(s.Id)),
      check_sum_(std::move(s.CheckSum)),
      source_(std::move(s.Source)),
      os_(s.FileStateOS),
      len_(s.Len),
      offset_(s.Offset),
      package_seq_(s.PackageSeq),
      version_time_ms_(s.LogFileVersionTimeMs),
      timestamp_(std::move(s.Timestamp)),
      ttl_(s.TTL),
      info_(std::move(s.FileInfo)),
      finished_(s.Finished),
      skip_check_first_load_state_(s.SkipCheckFirstLoadState),
      is_truncate_(s.IsTruncate) {
  read_path_is_source_ = !s.ReadPath.empty() && s.ReadPath == source_;
  identifier_ = NameOf(s.StateIdentifier);
  if (NeedsRare(s, identifier_, read_path_is_source_)) {
    rare_ = std::make_unique<Rare>();
    if (!s.ReadPath.empty() && !read_path_is_source_) rare_->read_path = std::move(s.ReadPath);
    if (identifier_ == Name::kRare) rare_->state_identifier = std::move(s.StateIdentifier);
    rare_->multi_collects_id = std::move(s.MultiCollectsId);
    rare_->journal = std::move(s.JournalCheckpoint);
  }
}

PackedState::Name PackedState::NameOf(std::string_view identifier) {
  if (identifier.empty()) return Name::kEmpty;
  if (identifier == kNativeIdentifierName) return Name::kNative;
  if (identifier == kInodeOnlyIdentifierName) return Name::kInodeOnly;
  return Name::kRare;
}

bool PackedState::NeedsRare(const State& s, Name identifier, bool read_path_is_source) {
  return (!s.ReadPath.empty() && !read_path_is_source) || identifier == Name::kRare || !s.MultiCollectsId.empty() ||
         s.JournalCheckpoint.has_value();
}

void PackedState::Assign(const State& s) {
  id_ = s.Id;
  check_sum_ = s.CheckSum;
  source_ = s.Source;
  os_ = s.FileStateOS;
  len_ = s.Len;
  offset_ = s.Offset;
  package_seq_ = s.PackageSeq;
  version_time_ms_ = s.LogFileVersionTimeMs;
  timestamp_ = s.Timestamp;
  ttl_ = s.TTL;
  if (info_ != s.FileInfo) info_ = s.FileInfo;
  finished_ = s.Finished;
  skip_check_first_load_state_ = s.SkipCheckFirstLoadState;
  is_truncate_ = s.IsTruncate;
  read_path_is_source_ = !s.ReadPath.empty() && s.ReadPath == source_;
  identifier_ = NameOf(s.StateIdentifier);
  if (!NeedsRare(s, identifier_, read_path_is_source_)) {
    rare_.reset();
    return;
  }
  if (!rare_) rare_ = std::make_unique<Rare>();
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
}

State PackedState::Unpack() const {
  State s;
  s.Id = id_;
  s.FileStateOS = os_;
  s.CheckSum = check_sum_;
  s.Len = len_;
  s.Source = source_;
  if (read_path_is_source_) {
    s.ReadPath = source_;
  } else if (rare_) {
    s.ReadPath = rare_->read_path;
  }
  s.Offset = offset_;
  s.PackageSeq = package_seq_;
  s.LogFileVersionTimeMs = version_time_ms_;
  s.Timestamp = timestamp_;
  s.TTL = ttl_;
  switch (identifier_) {
    case Name::kEmpty:
      break;
    case Name::kNative:
      s.StateIdentifier = kNativeIdentifierName;
      break;
    case Name::kInodeOnly:
      s.StateIdentifier = kInodeOnlyIdentifierName;
      break;
    case Name::kRare:
      s.StateIdentifier = rare_->state_identifier;
      break;
  }
  s.Finished = finished_;
  s.FileInfo = info_;
  s.SkipCheckFirstLoadState = skip_check_first_load_state_;
  s.IsTruncate = is_truncate_;
  if (rare_) {
    s.MultiCollectsId = rare_->multi_collects_id;
    s.JournalCheckpoint = rare_->journal;
  }
  return s;
}

}  // namespace file
