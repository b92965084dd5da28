/*
 * Supplies the program's version text from the build's TESSERA_VERSION_TEXT macro.
 */
#include "kit/version.h"

namespace kit {

std::string_view VersionText() { return TESSERA_VERSION_TEXT; }

}  // namespace kit
