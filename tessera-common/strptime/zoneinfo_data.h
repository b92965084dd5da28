// The zone database carried inside the agent: every compiled zone file
// (TZif) of the build machine's database, embedded at build time by
// embed_zoneinfo.cmake. Read-only after load; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace commonstrptime {

struct ZoneFile {
  std::string_view name;  // "Europe/Paris"
  std::string_view data;  // the TZif bytes
};

// Every embedded zone, sorted by name in byte order.
std::span<const ZoneFile> EmbeddedZoneFiles();

}  // namespace commonstrptime
