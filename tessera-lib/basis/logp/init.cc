#include <limits>

#include "basis/config/config.h"
#include "basis/logp/config.h"
#include "basis/logp/global.h"

namespace logp {

kit::Error FileMode::Unpack(const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    digits.remove_prefix(2);
    base = 8;
  } else if (digits.size() > 1 && digits[0] == '0') {
    digits.remove_prefix(1);
    base = 8;
  }
  if (digits.empty()) return kit::Error::New(fmt::format("invalid file mode '{}'", text));
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c >= '0' + base) return kit::Error::New(fmt::format("invalid file mode '{}'", text));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) {
      return kit::Error::New(fmt::format("invalid file mode '{}'", text));
    }
  }
  value = static_cast<uint32_t>(v);
  return {};
}

kit::Error Init(const config::C* logging, std::string& logs_path, std::string& base_name, bool ignore_stdout_flag,
                osenv::Env& env) {
  Config cfg = DefaultConfig();
  if (logging != nullptr) {
    if (kit::Error err = logging->Unpack(cfg)) return err;
  }
  return InitWithConfig(std::move(cfg), logs_path, base_name, ignore_stdout_flag, env);
}

}  // namespace logp
