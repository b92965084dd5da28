// The duplicate-key settings that processors adding fields share.
//
//   allow_overwrite_keys: true          # a later value of a key replaces an earlier one
//   skip_overwrite_keys_validate: false # true: no duplicate-key handling at all
//
// CheckOverwrite may run on several tasks at once for one instance: its
// scratch key table belongs to the calling thread and keeps its capacity
// between calls, so checking like records allocates nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "brisa/describe.h"
#include "common/proto/log.h"
#include "kit/errors.h"

namespace procutil {

struct AllowOverwriteKeys {
  bool AllowOverwriteKeys = false;
  bool SkipOverwriteKeysValidate = false;

  // Never fails. Runs when the record is read from a configuration tree.
  kit::Error Validate();

  // Leaves `contents` unchanged when SkipOverwriteKeysValidate is set.
  // Otherwise a key met twice is the error "duplicate key found: <key>"
  // unless AllowOverwriteKeys is set, and then only the last entry of each
  // key is kept, in order, at the front of the list, which is shortened to
  // them. The contents are left unchanged on error.
  kit::Error CheckOverwrite(std::vector<proto::LogContent>& contents) const;
  kit::Error CheckOverwrite(std::vector<proto::LogContent*>& contents) const;

  // Entries in the calling thread's scratch table (0 between calls).
  static size_t LastSize();

 private:
  template <class T>
  kit::Error Check(std::vector<T>& contents) const;
};
BRISA_DESCRIBE_BEGIN(AllowOverwriteKeys, "procutil.AllowOverwriteKeys")
  BRISA_FIELD(AllowOverwriteKeys, R"(config:"allow_overwrite_keys")")
  BRISA_FIELD(SkipOverwriteKeysValidate, R"(config:"skip_overwrite_keys_validate")")
BRISA_DESCRIBE_END()

}  // namespace procutil
