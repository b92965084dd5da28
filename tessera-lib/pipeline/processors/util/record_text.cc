/*
 * Builds report text from a value's length alone, so the value itself never gets here.
 */
#include "pipeline/processors/util/record_text.h"

#include <fmt/format.h>

namespace procutil {

std::string HiddenValue(std::string_view processor, std::string_view field, size_t length) {
  return fmt::format("processor is: {}, field is: {}, value length is: {}", processor, field, length);
}

}  // namespace procutil
