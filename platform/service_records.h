// The files of a service's directory <state>/services/<name>/ that both
// forms of the service manager keep (platform/service.h): the status
// report, the control channel, the open handles and the settings text.
// Plain functions; safe from any thread as far as the files are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "platform/osenv/env.h"
#include "platform/service.h"

namespace platform::records {

// Replaces the status report; `reporter` is the process that reports (0:
// the manager's side).
kit::Error WriteStatus(osenv::Env& env, const std::string& dir, const ServiceStatus& s, uint32_t reporter = 0);
// The last status report and, when asked, the process that made it.
kit::Result<ServiceStatus> ReadStatus(osenv::Env& env, const std::string& dir, uint32_t* reporter = nullptr);

// Whether a ServiceHandle of the service in `dir` is open (in any process).
bool HandleHeld(const std::string& dir);
// Opens and locks (shared) the handle file of `dir`: the descriptor.
kit::Result<int> LockHandle(const std::string& dir);

// A refusal of the manager with its number as the error's kind.
kit::Error ServiceError(int code, std::string message);

// The settings other than the command, one "key value" line each.
std::string ConfigText(const ServiceConfig& c);
void ParseConfig(const std::string& text, ServiceConfig* c);

// Replaces the file at `path` through a temporary beside it.
kit::Error WriteText(osenv::Env& env, const std::string& path, std::string_view text, uint32_t perm = 0600);

// Writes the control request to the service's channel; 1062 when no
// service listens.
kit::Error SendControl(const std::string& name, const std::string& dir, ServiceControl control);

}  // namespace platform::records
