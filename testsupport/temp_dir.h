// A scratch directory for tests and benchmarks.
//
//   testsupport::TempDir dir("meta");     // /tmp/meta-Ab12Cd
//   WriteThere(dir / "meta.json");        // dir.path() + "/meta.json"
//
// The directory is made fresh (mode 0700) under the system's temporary
// directory and removed with everything in it when the object is destroyed.
// Its path has every link resolved, so results that resolve links compare
// equal to it. Failing to make it stops the program: nothing can run
// without it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessera");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Creates or replaces a file with `text`; a failure stops the program.
void WriteFileText(const std::string& path, std::string_view text);

}  // namespace testsupport
