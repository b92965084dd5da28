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
  if (s.StateIdentifier.empty()) {
    identifier_ = Name::kEmpty;
  } else if (s.StateIdentifier == kNativeIdentifierName) {
    identifier_ = Name::kNative;
  } else if (s.StateIdentifier == kInodeOnlyIdentifierName) {
    identifier_ = Name::kInodeOnly;
  } else {
    identifier_ = Name::kRare;
  }
  const bool rare_read_path = !s.ReadPath.empty() && !read_path_is_source_;
  if (rare_read_path || identifier_ == Name::kRare || !s.MultiCollectsId.empty() || s.JournalCheckpoint) {
    rare_ = std::make_unique<Rare>();
    if (rare_read_path) rare_->read_path = std::move(s.ReadPath);
    if (identifier_ == Name::kRare) rare_->state_identifier = std::move(s.StateIdentifier);
    rare_->multi_collects_id = std::move(s.MultiCollectsId);
    rare_->journal = std::move(s.JournalCheckpoint);
  }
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
