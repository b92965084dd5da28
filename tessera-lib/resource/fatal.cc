#include "resource/fatal.h"

#include "kit/fatal.h"

namespace resource {

void FatalStop(std::string_view message) { kit::FatalExit(2, message); }

}  // namespace resource
