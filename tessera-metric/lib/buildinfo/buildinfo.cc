/*
 * Registers the version switch once and chains the usage printer, so the version line comes before
 * whatever the earlier printer writes.
 */
#include "lib/buildinfo/buildinfo.h"

#include <mutex>

#include "lib/flagutil/flagutil.h"

namespace buildinfo {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    kit::FlagSet& fs = flagutil::CommandLine();
    fs.Bool("version", false, "Show the version of the metrics library");
    std::function<void()> prev = fs.Usage();
    fs.SetUsage([&fs, prev] {
      fs.Output() << kVersion << '\n';
      if (prev) prev();
    });
  });
}

}  // namespace buildinfo
