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

}  // namespace file
