/*
 * Answers questions about a file from the stat facts a FileInfo holds, and prints identities and
 * file information as text. The type tests and ModeString read the same mode word, and String puts
 * ModeString, ModTime and the optional identity together. InodeString leaves out Vol, so its text
 * stays the same when only the volume number changes.
 */
#include "common/file/file_info.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace file {

std::string StateOS::String() const { return fmt::format("{}-{}-{}", IdxHi, IdxLo, Vol); }

std::string StateOS::InodeString() const { return fmt::format("{}-{}", IdxHi, IdxLo); }

bool FileInfo::IsDir() const { return S_ISDIR(sys_.mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(sys_.mode); }
bool FileInfo::IsRegular() const { return S_ISREG(sys_.mode); }
bool FileInfo::IsDevice() const { return S_ISCHR(sys_.mode) || S_ISBLK(sys_.mode); }

typeconv::Time ModTimeOf(const SysInfo& sys) {
  return typeconv::Time::Unix(sys.mtime_sec, sys.mtime_nsec, typeconv::Zone::Local());
}

typeconv::Time FileInfo::ModTime() const { return ModTimeOf(sys_); }

std::string FileInfo::ModeString() const {
  char type = '-';
  if (S_ISDIR(sys_.mode)) {
    type = 'd';
  } else if (S_ISLNK(sys_.mode)) {
    type = 'L';
  } else if (S_ISFIFO(sys_.mode)) {
    type = 'p';
  } else if (S_ISSOCK(sys_.mode)) {
    type = 'S';
  } else if (S_ISBLK(sys_.mode)) {
    type = 'D';
  } else if (S_ISCHR(sys_.mode)) {
    type = 'c';
  }
  std::string out(1, type);
  const char* letters = "rwxrwxrwx";
  // The mask moves from 0400 down to 0001: mode 0644 gives "rw-r--r--". Set-user-ID, set-group-ID
  // and sticky bits do not show.
  for (int i = 0; i < 9; ++i) out.push_back((sys_.mode & (0400u >> i)) ? letters[i] : '-');
  return out;
}

std::string FileInfo::String() const {
  return fmt::format("{{Name: {}, Size: {}, Mode: {}, ModTime: {}, Identity: {}}}", name_, sys_.size, ModeString(),
                     ModTime().String(), identity_ ? identity_->String() : std::string("none"));
}

}  // namespace file
