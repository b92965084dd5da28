// The duplicate-key settings that processors adding fields share.
//
//   allow_overwrite_keys: true          # a later value of a key replaces an earlier one
//   skip_overwrite_keys_validate: false # true: no duplicate-key handling at all
//
// An instance belongs to one processor and keeps a scratch key map between
// calls; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisa/describe.h"
#include "common/proto/log.h"
#include "kit/errors.h"

namespace procutil {

struct AllowOverwriteKeys {
  bool AllowOverwriteKeys = false;
  bool SkipOverwriteKeysValidate = false;

  // Prepares the scratch map unless validation is skipped; never fails.
  // Runs when the record is read from a configuration tree.
  kit::Error Validate();

  // Leaves `contents` unchanged when SkipOverwriteKeysValidate is set.
  // Otherwise a key met twice is the error "duplicate key found: <key>"
  // unless AllowOverwriteKeys is set, and then only the last entry of each
  // key is kept, in order, at the front of the list, which is shortened to
  // them. The contents are left unchanged on error.
  kit::Error CheckOverwrite(std::vector<proto::LogContent>& contents);
  kit::Error CheckOverwrite(std::vector<proto::LogContent*>& contents);

  // Entries in the scratch map (0 between calls).
  size_t LastSize() const { return last_.size(); }

 private:
  template <class T>
  kit::Error Check(std::vector<T>& contents);

  // Key to the position of its last entry, during one call; the keys refer
  // into the list being checked.
  std::unordered_map<std::string_view, size_t> last_;
  // Per position: whether the entry is kept, during one call.
  std::vector<uint8_t> keep_;
};
BRISA_DESCRIBE_BEGIN(AllowOverwriteKeys, "procutil.AllowOverwriteKeys")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:"allow_overwrite_keys")")
  BRISA_FIELD(SkipOverwriteKeysValidate, R"(config:"skip_overwrite_keys_validate")")
BRISA_DESCRIBE_END()

}  // namespace procutil
