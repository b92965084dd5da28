// The installation's persistent identity file, <data>/meta.json.
//
// The file holds one JSON object with the installation id (`uuid`) and the
// agent version that first wrote it (`version`), followed by a newline. The
// agent reads it at start-up and writes it when it is missing or has no
// version; the supervisor daemon reads the `uuid` key of the same file.
//
// The JSON form is produced and read only by EncodeMeta and DecodeMeta, so
// the codec behind them can be exchanged without touching the callers.
// All functions are safe from any thread as long as no two of them write the
// same file at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/osenv/env.h"
#include "brisa/describe.h"
#include "kit/result.h"

namespace tessera {

struct Meta {
  std::string uuid;
  std::string version;

  friend bool operator==(const Meta&, const Meta&) = default;
};
BRISA_DESCRIBE_BEGIN(Meta, "instance.meta")
  BRISA_FIELD(uuid, R"(json:"uuid")")
  BRISA_FIELD(version, R"(json:"version")")
BRISA_DESCRIBE_END()

// The file's content: one compact object with `uuid` then `version`, and a
// newline, written by the codec's stream encoder in its compatible
// configuration (so "<", ">" and "&" come out escaped and invalid UTF-8 is
// replaced).
kit::Result<std::string> EncodeMeta(const Meta& meta);

// Decodes the first JSON value of `text` into *meta; whatever follows it is
// not read. Keys other than `uuid` and `version` are ignored; a missing key,
// a null value and an empty (or blank) text leave the fields as they were.
// Anything that is not a JSON object with text values fails, and *meta may
// then be partly written.
kit::Error DecodeMeta(std::string_view text, Meta* meta);

// Reads meta.json at `path` into *meta (see DecodeMeta). Returns false when
// the file does not exist. Fails with "open meta file: %s fail: %w" when the
// path cannot be opened or is not a regular file, and with
// "json decode meta file: %s fail: %w" when its content does not decode.
kit::Result<bool> ReadMetaFile(const std::string& path, Meta* meta, osenv::Env& env);

// Replaces the file at `path` by one holding EncodeMeta(meta) so that a crash
// leaves either the old or the new file (basisfile::WriteFileAtomic): the
// content goes to `path`.new (mode 0644) and is synced, then renamed over
// `path`, then the directory is synced. After a failure the .new file may
// stay behind; the next write truncates it.
kit::Error WriteMetaFile(const std::string& path, const Meta& meta, osenv::Env& env);

}  // namespace tessera
