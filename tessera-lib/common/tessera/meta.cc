#include "common/tessera/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "brisa/api.h"
#include "brisa/io.h"

namespace tessera {

namespace {

kit::Error ErrnoError(int err) { return kit::Error::New(std::strerror(err)); }

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

kit::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kit::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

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

kit::Result<bool> ReadMetaFile(const std::string& path, Meta* meta) {
  // Non-blocking, so that a FIFO in the file's place is refused instead of
  // stalling the start-up.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int err = errno;
    if (err == ENOENT) return false;
    return kit::Errorf("open meta file: {} fail: {}", path, ErrnoError(err));
  }
  Fd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return kit::Errorf("open meta file: {} fail: {}", path, ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) {
    return kit::Errorf("open meta file: {} fail: {}", path, kit::Errorf("{} is not a regular file", path));
  }
  auto text = ReadAll(fd.get());
  if (!text) return kit::Errorf("json decode meta file: {} fail: {}", path, text.error());
  if (auto err = DecodeMeta(*text, meta)) return kit::Errorf("json decode meta file: {} fail: {}", path, err);
  return true;
}

kit::Error WriteMetaFile(const std::string& path, const Meta& meta) {
  const std::string tmp = path + ".new";
  int raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (raw < 0) return kit::Errorf("create new meta file: {} fail: {}", tmp, ErrnoError(errno));
  Fd fd(raw);
  kit::Result<std::string> text = EncodeMeta(meta);
  if (!text) return kit::Errorf("json encode new meta file: {} fail: {}", tmp, text.error());
  if (auto err = WriteAll(fd.get(), *text)) {
    return kit::Errorf("json encode new meta file: {} fail: {}", tmp, err);
  }
  if (::fsync(fd.get()) != 0) return kit::Errorf("sync new meta file: {} fail: {}", tmp, ErrnoError(errno));
  if (::close(fd.release()) != 0) return kit::Errorf("close new meta file: {} fail: {}", tmp, ErrnoError(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return kit::Errorf("safe file rotate new meta file: {} fail: {}", path, ErrnoError(errno));
  }
  // The rename is durable only once the directory entry is on disk.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return kit::Errorf("safe file rotate new meta file: {} fail: {}", path, ErrnoError(errno));
  Fd dir_fd(dfd);
  if (::fsync(dir_fd.get()) != 0) {
    return kit::Errorf("safe file rotate new meta file: {} fail: {}", path, ErrnoError(errno));
  }
  return {};
}

}  // namespace tessera
