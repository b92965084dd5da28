// Time zones: UTC, fixed offsets, and zones with rules read from compiled
// zone files (TZif, RFC 8536), including the POSIX TZ rule that a file's
// footer gives for the times after its last transition.
//
// Zone names resolve against the database embedded in the agent
// (zoneinfo_data.h), so a zone name means the same on every host whatever
// the host has installed. The host's own zone ("Local") is read by whoever
// holds the environment (FromEnv) and handed to the parsers that need it:
// from TZ or /etc/localtime, a TZ naming a zone of the embedded database or
// an absolute TZif path, or a POSIX TZ rule; an empty TZ, or one that cannot
// be read, means UTC.
//
// A Location is a cheap value (copies share the read rules) and is safe to
// use from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "platform/osenv/env.h"

namespace commonstrptime {

// What a zone says about one instant.
struct ZoneOffset {
  int32_t offset = 0;  // seconds east of UTC
  bool is_dst = false;
  std::string_view abbrev;  // "CEST"; valid as long as the Location
};

class Location {
 public:
  struct Rules;

  // UTC.
  Location();

  static Location UTC() { return Location(); }
  // A zone `offset` seconds east of UTC, always, under `name` (which is also
  // its abbreviation).
  static Location Fixed(std::string name, int32_t offset);
  // The host's zone as the environment `env` says, named "Local": its
  // variable TZ, or its file /etc/localtime when TZ is unset; UTC when
  // neither can be read.
  static Location FromEnv(osenv::Env& env);
  // The zone of the embedded database with this name ("Europe/Paris",
  // "UTC"). Nothing for an unknown name.
  static std::optional<Location> Load(std::string_view name);
  // A zone from the bytes of a compiled zone file; an error for a file that
  // is not a well-formed one.
  static kit::Result<Location> FromTZif(std::string name, std::string_view data);
  // A zone from a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3").
  static kit::Result<Location> FromPosixRule(std::string name, std::string_view rule);

  const std::string& name() const;
  // The same zone under another name.
  Location Renamed(std::string name) const;

  // The offset, daylight flag and abbreviation in effect at the instant.
  ZoneOffset Lookup(int64_t unix_sec) const;

  // The instant at which the zone's clocks show `local_sec` (seconds since
  // 1970-01-01 00:00:00 of the zone's wall clock). A wall time met twice (the
  // hour repeated when clocks go back) is its first instant; a wall time
  // skipped (clocks going forward) is read with the offset in effect before
  // the change, so it lands the length of the gap later.
  int64_t FromLocal(int64_t local_sec) const;

  // The offset of one of the zone's abbreviations around the wall time
  // `local_sec`: the one in effect then when it has that abbreviation,
  // otherwise the first of the zone's offsets that has it. Nothing when the
  // zone never uses the abbreviation.
  std::optional<int32_t> AbbrevOffset(std::string_view abbrev, int64_t local_sec) const;

 private:
  explicit Location(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

  std::shared_ptr<const Rules> rules_;  // never null
};

}  // namespace commonstrptime
