/*
 * Makes and removes a uniquely named scratch directory, and reads or writes whole files as binary.
 */
#include "testsupport/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/osenv/error.h"
#include "kit/fatal.h"

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X's in place, so tmpl must be a writable string and afterwards
  // holds the real name.
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    kit::Fatal("make temporary directory " + tmpl + " fail: " + osenv::ErrnoText(errno));
  }
  // If resolving fails, the unresolved name is kept, so the destructor still has a path to remove.
  std::filesystem::path real = std::filesystem::canonical(tmpl, ec);
  path_ = ec ? tmpl : real.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing first flushes buffered bytes, so a late write error shows in the stream state tested
  // next.
  out.close();
  if (!out) kit::Fatal("write test file " + path + " fail");
}

}  // namespace testsupport
