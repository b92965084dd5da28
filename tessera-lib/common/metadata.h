// Extra container metadata from the configuration.
//
// common::Metadata holds three string maps read from flattened keys:
// `Labels` (key "labels"), `Annotations` ("annotations") and `Envs`
// ("envs"). A map whose key is absent stays absent (std::nullopt), which
// callers tell apart from a present but empty map. A plain value; not safe
// to change concurrently.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "basis/config/config.h"
#include "brisa/describe.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace common {

using MetadataMap = std::map<std::string, std::string>;

struct Metadata {
  std::optional<MetadataMap> Labels;
  std::optional<MetadataMap> Annotations;
  std::optional<MetadataMap> Envs;

  // Reads "labels", "annotations" and "envs" in this order with
  // UnpackMetadataMap; stops at the first error, keeping the maps read before
  // it (the failed one is left absent).
  kit::Error Unpack(const config::C& tree);
};
BRISA_DESCRIBE_BEGIN(Metadata, "common.Metadata")
  BRISA_FIELD(Labels, R"(config:"labels")")
  BRISA_FIELD(Annotations, R"(config:"annotations")")
  BRISA_FIELD(Envs, R"(config:"envs")")
BRISA_DESCRIBE_END()

// The map under `key` of `tree`: absent (no error) when the tree has no
// dictionary part or no key `key` directly in it; otherwise every leaf of the
// sub-tree under its dotted path relative to the sub-tree (a nested entry
// "a: {b: x}" becomes "a.b" = "x"), each read as text. Errors read
// "unpack autodiscover metadata <key>: <cause>" and
// "unpack autodiscover metadata <key>.<entry>: <cause>".
kit::Result<std::optional<MetadataMap>> UnpackMetadataMap(const config::C& tree, const std::string& key);

}  // namespace common
