// The installer's pieces of service control that stand on their own: the
// service's command line in the Windows quoting rules (the registry keeps
// the daemon's command line as one text that splits back exactly), and the
// protected directories of the installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "platform/osenv/env.h"

namespace installer {

// One command line from the program and its arguments: single blanks
// between elements; an element that is empty or holds a blank, tab or
// double quote is put in double quotes, with backslashes doubled before a
// quote and at the end and each quote escaped.
std::string ComposeCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line as the Windows rules do: the program name up to the
// first blank (or within its quotes, without escapes), then arguments where
// 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and
// a literal quote, and "" inside quotes gives a quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Creates the directory (its parents too) for the installation's own use:
// owned by root with mode 0700, an existing one brought to that.
kit::Error ProtectDirectory(osenv::Env& env, const std::string& dir);

}  // namespace installer
