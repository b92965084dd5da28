// Parts that the library's HTML pages share: the common head, the
// navigation bar and the error alert. Each writes to a page writer.
#pragma once

#include "kit/errors.h"
#include "lib/pagewriter/pagewriter.h"

namespace htmlcomponents {

// Character set, viewport, style sheet and icon (inside <head>).
void StreamCommonHeader(pagewriter::Writer& w);
// The dark bar with the brand link to ".".
void StreamNavbar(pagewriter::Writer& w);
// A danger alert with the error's text, escaped.
void StreamErrorNotification(pagewriter::Writer& w, const kit::Error& err);

}  // namespace htmlcomponents
