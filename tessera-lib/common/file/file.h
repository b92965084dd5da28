// Opening log files for reading and learning their identity.
//
// ReadOpen opens a file so that other programs can still write to, rename
// and delete it while the agent reads. Stat and InfoFromHandle give file
// information with identity; Lstat gives plain information for a symbolic
// link itself. IsRemoved tells whether an open file has been deleted (it
// stays readable until closed).
//
// Failures are path errors (osenv::PathError: "<op> <path>: <cause>")
// with the operations "identity" (Stat), "lstat", "stat" (InfoFromHandle)
// and "open", whose cause is the system error (osenv::SysError).
//
// All functions are safe to call from any thread; a File is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/osenv/env.h"
#include "brisa/io.h"
#include "common/file/file_info.h"
#include "kit/errors.h"
#include "kit/result.h"
#include "kit/shared_text.h"

namespace file {

// Identity failures on volumes that cannot give one (Windows volumes that
// are not NTFS); callers find it in the cause chain with kit::Is.
inline const kit::Error& ErrUnsupportedWindowsFileSystem = kit::Sentinel("unsupported Windows file system");

// An open file, read through the file seam (osenv). Move-only; closed on
// destruction.
class File {
 public:
  File() = default;
  File(std::unique_ptr<osenv::ReadableFile> f, kit::SharedText name) : f_(std::move(f)), name_(std::move(name)) {}
  File(File&& o) noexcept = default;
  File& operator=(File&& o) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return f_ != nullptr; }
  // The path the file was opened under.
  const std::string& Name() const { return name_.str(); }

  // Reads up to n bytes at the current position; 0 at the end of the file.
  kit::Result<size_t> Read(void* buf, size_t n);
  // Reads up to n bytes at `offset`, leaving the position.
  kit::Result<size_t> ReadAt(void* buf, size_t n, int64_t offset);
  // Moves the position (whence: SEEK_SET, SEEK_CUR, SEEK_END) and returns it.
  kit::Result<int64_t> Seek(int64_t offset, int whence);
  kit::Error Close();

  // The open file itself (null when closed).
  osenv::ReadableFile* get() const { return f_.get(); }

 private:
  std::unique_ptr<osenv::ReadableFile> f_;
  // Held as the caller's path is (one text shared with the other holders
  // of a file's path).
  kit::SharedText name_;
};

// An open file as the byte source of a stream reader (the codec's stream
// decoder, the log input's line reader): reads at the file's position, and
// answers brisa::ErrEOF when a read finds no more bytes (a file that grows
// gives bytes again later). The file is borrowed and must outlive the
// source.
class ByteSource final : public brisa::Reader {
 public:
  explicit ByteSource(File* f) : f_(f) {}
  kit::Error Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (n == 0) return {};
    kit::Result<size_t> r = f_->Read(buf, n);
    if (!r) return r.error();
    *got = *r;
    return *r == 0 ? brisa::ErrEOF : kit::Error();
  }

 private:
  File* f_;
};

// Information with identity of the file at `path` (a final link followed).
// A path with an embedded NUL fails with the bare invalid-argument error.
kit::Result<std::shared_ptr<const FileInfo>> Stat(const std::string& path, osenv::Env& env);

// The link's own information for a symbolic link (no identity), else the
// same as Stat. A failure to examine the path is returned as it is.
kit::Result<std::shared_ptr<const FileInfo>> Lstat(const std::string& path, osenv::Env& env);

// The system's facts in what the Env's stat gives.
SysInfo SysInfoOf(const osenv::FileInfo& fi);

// What Lstat gives for `path` (base name `name`), from the Env's lstat of
// it `fi` (of the path or of its entry in an open osenv::Directory).
kit::Result<std::shared_ptr<const FileInfo>> LstatInfo(const kit::Result<osenv::FileInfo>& fi, const std::string& path,
                                                       std::string name);

// Information with identity of an open file.
kit::Result<std::shared_ptr<const FileInfo>> InfoFromHandle(const File& f);
// The size of an open file, failing as InfoFromHandle does (a reader that
// follows the file's growth asks for nothing else).
kit::Result<int64_t> SizeFromHandle(const File& f);

// Whether the open file is the file whose identity `info` carries. `other`
// is not consulted. Information without identity, and a failure to learn
// the open file's identity, are errors.
kit::Result<bool> SameHandle(const FileInfo& info, const FileInfo* other, const File& f);

// Opens the file for reading. An empty path fails at once (not found)
// without asking the system; directories are refused; a FIFO does not block
// the caller until a writer comes.
kit::Result<File> ReadOpen(const kit::SharedText& path, osenv::Env& env);

// Whether the open file has been deleted (no name is left for it). False
// for an invalid file; a failed query is logged as a warning ("query
// deletion state for <name> failed: <error>") and reads as false.
bool IsRemoved(const File& f);

}  // namespace file
