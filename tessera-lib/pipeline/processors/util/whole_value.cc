/*
 * Compiles a pattern alone, then grouped and anchored, so a|b becomes ^(a|b)$, not ^a|b$.
 */
#include "pipeline/processors/util/whole_value.h"

#include <fmt/format.h>

namespace procutil {

kit::Result<regex::Regex> CompileWholeValue(std::string_view pattern) {
  auto re = regex::Compile(pattern);
  if (!re.ok()) return re;
  return regex::Compile(fmt::format("^({})$", pattern));
}

}  // namespace procutil
