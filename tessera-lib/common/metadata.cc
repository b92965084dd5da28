/*
 * Turns configuration sections into flat string maps: Metadata::Unpack calls UnpackMetadataMap for
 * one key after another and stores each result in the member at the same array index.
 */
#include "common/metadata.h"

#include "basis/config/config.h"

namespace common {

kit::Result<std::optional<MetadataMap>> UnpackMetadataMap(const config::C& tree, const std::string& key) {
  if (!tree.IsDict() || !tree.HasField(key)) return std::optional<MetadataMap>();

  auto sub = tree.Child(key, -1);
  if (!sub) return kit::Errorf("unpack autodiscover metadata {}: {}", key, sub.error());

  // FlattenedKeys are relative to the sub-tree already, so no prefix of its
  // own path needs to be cut from them.
  MetadataMap out;
  for (const std::string& entry : (*sub)->FlattenedKeys()) {
    auto text = (*sub)->String(entry, -1);
    if (!text) {
      return kit::Errorf("unpack autodiscover metadata {}.{}: {}", key, entry, text.error());
    }
    out.emplace(entry, std::move(*text));
  }
  return std::optional<MetadataMap>(std::move(out));
}

kit::Error Metadata::Unpack(const config::C& tree) {
  std::optional<MetadataMap>* maps[] = {&Labels, &Annotations, &Envs};
  const char* keys[] = {"labels", "annotations", "envs"};
  for (int i = 0; i < 3; ++i) {
    auto m = UnpackMetadataMap(tree, keys[i]);
    if (!m) {
      // The object may be reused, so a map left by an earlier Unpack is cleared here; maps later
      // in the order keep what they held.
      maps[i]->reset();
      return m.error();
    }
    *maps[i] = std::move(*m);
  }
  return {};
}

}  // namespace common
