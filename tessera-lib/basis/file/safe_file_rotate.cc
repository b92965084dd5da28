/*
 * WriteFileAtomic and SafeFileRotate both finish in MoveDurably, which renames and then flushes
 * the directory. Before that move WriteFileAtomic creates, appends, syncs and closes; the first
 * step to fail ends the chain and picks the ReplaceStep wrapped around its error. SafeFileRotate
 * flushes a file that is already there and returns errors without that wrapping.
 */
#include "basis/file/safe_file_rotate.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "basis/filepath/filepath.h"
#include "platform/osenv/error.h"

namespace basisfile {

namespace {

// Split keeps the trailing separator and Clean drops it: "/data/meta.json" gives "/data/", then
// "/data". A bare "meta.json" gives an empty directory, which Clean turns into ".".
std::string DirOf(const std::string& path) {
  return filepath::Clean(filepath::kHostFlavor, filepath::Split(filepath::kHostFlavor, path).first);
}

// A name no other writer in this or another process picks at the same time.
std::string UniqueTempName(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  // The counter tells calls in one process apart; the salt helps where two processes see the same
  // pid, as in separate containers.
  static const uint64_t salt = std::random_device{}();
  return fmt::format("{}.tmp-{}-{:x}-{}", target, ::getpid(), salt & 0xFFFFFF, counter.fetch_add(1));
}

// Renames `temp` onto `target`, then makes the new entry durable.
kit::Error MoveDurably(osenv::Env& env, const std::string& target, const std::string& temp) {
  if (kit::Error err = env.Rename(temp, target)) {
    int code = osenv::ErrnoOf(err);
    if (code == 0) return err;
    return kit::Error::Make<LinkError>("rename", temp, target, code);
  }
  // By now the rename has happened, so an error from here does not mean that the target still
  // holds the old content.
  return env.SyncDir(DirOf(target));
}

kit::Error Fail(ReplaceStep step, kit::Error cause) { return kit::Error::Make<ReplaceError>(step, std::move(cause)); }

}  // namespace

LinkError::LinkError(std::string op_, std::string old_path_, std::string new_path_, int err_no_)
    : op(std::move(op_)), old_path(std::move(old_path_)), new_path(std::move(new_path_)), err_no(err_no_) {
  kit::Error cause = osenv::Errno(err_no);
  message_ = fmt::format("{} {} {}: {}", op, old_path, new_path, cause.Message());
  cause_ = cause.shared_rep();
}

ReplaceError::ReplaceError(ReplaceStep step, kit::Error cause) : step_(step) { cause_ = cause.shared_rep(); }

std::string ReplaceError::Message() const { return cause_ ? cause_->Message() : std::string("<nil>"); }

kit::Error SafeFileRotate(osenv::Env& env, const std::string& target, const std::string& temp) {
  // Flush the temporary file first; one that cannot be found is left to the
  // rename, which reports it with both paths. Appending nothing changes no
  // byte of it.
  if (env.Stat(temp).ok()) {
    auto f = env.NewWritableFile(temp, osenv::WriteMode::kAppend, 0600);
    if (!f) return f.error();
    if (kit::Error err = (*f)->Sync()) return err;
    if (kit::Error err = (*f)->Close()) return err;
  }
  return MoveDurably(env, target, temp);
}

kit::Error WriteFileAtomic(osenv::Env& env, const std::string& target, std::string_view content,
                           const ReplaceOptions& options) {
  const bool own_temp = options.temp_path.empty();
  const std::string temp = own_temp ? UniqueTempName(target) : options.temp_path;
  auto file =
      env.NewWritableFile(temp, own_temp ? osenv::WriteMode::kCreateNew : osenv::WriteMode::kTruncate, options.perm);
  if (!file) return Fail(ReplaceStep::kCreate, file.error());
  kit::Error err;
  // The sync has to come before the rename: otherwise a crash could keep the new name but lose the
  // data behind it.
  if ((err = (*file)->Append(content))) {
    err = Fail(ReplaceStep::kWrite, err);
  } else if ((err = (*file)->Sync())) {
    err = Fail(ReplaceStep::kSync, err);
  } else if ((err = (*file)->Close())) {
    err = Fail(ReplaceStep::kClose, err);
  } else if ((err = MoveDurably(env, target, temp))) {
    err = Fail(ReplaceStep::kRotate, err);
  } else {
    return {};
  }
  file->reset();
  // The result is ignored so that the caller sees the first error; after a failed directory flush
  // the temporary name is already gone.
  if (own_temp) (void)env.RemoveFile(temp);
  return err;
}

}  // namespace basisfile
