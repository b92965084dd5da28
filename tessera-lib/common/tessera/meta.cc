/*
 * Turns the identity record into JSON text and back, and reads or replaces the file holding it.
 * Reading opens the path, checks the opened file's type, loads it whole and passes the text to
 * DecodeMeta; writing encodes first and then hands the text to the atomic file replacement. Errors
 * are wrapped with the step and path concerned, and all file access goes through the given Env.
 */
#include "common/tessera/meta.h"

#include <utility>

#include "basis/file/safe_file_rotate.h"
#include "platform/osenv/error.h"
#include "brisa/api.h"
#include "brisa/io.h"

namespace tessera {

kit::Result<std::string> EncodeMeta(const Meta& meta) {
  std::string out;
  brisa::StringWriter w(&out);
  if (kit::Error err = brisa::CompatConfig.NewEncoder(&w).EncodeValue(meta)) return err;
  return out;
}

kit::Error DecodeMeta(std::string_view text, Meta* meta) {
  brisa::BytesReader r(text);
  brisa::api::StreamDecoder dec = brisa::CompatConfig.NewDecoder(&r);
  kit::Error err = dec.DecodeInto(meta);
  // An empty or blank file holds no value: nothing to take from it.
  if (kit::Is(err, brisa::ErrEOF)) return {};
  return err;
}

kit::Result<bool> ReadMetaFile(const std::string& path, Meta* meta, osenv::Env& env) {
  const kit::Error not_regular = kit::Errorf("{} is not a regular file", path);
  auto file = env.NewReadableFile(path);
  if (!file) {
    // Only a missing file gives false; other failures to open are errors, so a caller cannot
    // mistake an unreadable file for a new installation.
    if (osenv::IsNotExist(file.error())) return false;
    // The seam refuses to open a directory; it is just another file that is
    // not a regular one.
    if (kit::IsKind(file.error(), kit::ErrorKind::kIsDirectory)) {
      return kit::Errorf("open meta file: {} fail: {}", path, not_regular);
    }
    return kit::Errorf("open meta file: {} fail: {}", path, file.error());
  }
  kit::Result<osenv::FileInfo> info = (*file)->Stat();
  if (!info) return kit::Errorf("open meta file: {} fail: {}", path, info.error());
  // The type is taken from the file already opened, not from the path, so it describes the very
  // file that is read next.
  if (!info->IsRegular()) return kit::Errorf("open meta file: {} fail: {}", path, not_regular);
  auto text = osenv::ReadAll(**file);
  if (!text) return kit::Errorf("json decode meta file: {} fail: {}", path, text.error());
  if (auto err = DecodeMeta(*text, meta)) return kit::Errorf("json decode meta file: {} fail: {}", path, err);
  return true;
}

kit::Error WriteMetaFile(const std::string& path, const Meta& meta, osenv::Env& env) {
  const std::string tmp = path + ".new";
  // Encoding comes before any file access, so a record that cannot be encoded leaves the disk
  // untouched.
  kit::Result<std::string> text = EncodeMeta(meta);
  if (!text) return kit::Errorf("json encode new meta file: {} fail: {}", tmp, text.error());
  kit::Error err = basisfile::WriteFileAtomic(env, path, *text, {.perm = 0644, .temp_path = tmp});
  if (!err) return {};
  const auto* step = kit::As<basisfile::ReplaceError>(err);
  // An error that carries no step is treated like a failed rotation, which gives it the general
  // message after the switch.
  switch (step ? step->step() : basisfile::ReplaceStep::kRotate) {
    case basisfile::ReplaceStep::kCreate:
      return kit::Errorf("create new meta file: {} fail: {}", tmp, err);
    case basisfile::ReplaceStep::kWrite:
      return kit::Errorf("json encode new meta file: {} fail: {}", tmp, err);
    case basisfile::ReplaceStep::kSync:
      return kit::Errorf("sync new meta file: {} fail: {}", tmp, err);
    case basisfile::ReplaceStep::kClose:
      return kit::Errorf("close new meta file: {} fail: {}", tmp, err);
    case basisfile::ReplaceStep::kRotate:
      break;
  }
  return kit::Errorf("safe file rotate new meta file: {} fail: {}", path, err);
}

}  // namespace tessera
