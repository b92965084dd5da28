/*
 * Turns a program and its arguments into one Windows command line and back, prepares directories
 * that only root may enter, and drives a service to its stopped state. ComposeCommandLine and the
 * argument loop of SplitCommandLine are two halves of one quoting rule, so a change to either
 * needs its match in the other. StopService keeps no state between calls: it sees the service only
 * through the controller and time only through the clock it is given.
 */
#include "deploy/windows/installer/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/osenv/error.h"

namespace installer {
namespace {

std::string QuoteArg(std::string_view arg) {
  // A backslash alone forces no quotes, as it is special only before a double quote. An empty
  // argument must be quoted, or it would vanish between two blanks.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled to keep it from being read
  // as escaped.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string ComposeCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const std::string& a : args) line += " " + QuoteArg(a);
  return line;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // The program name: no escapes, quotes only group.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      program += c;
    }
  }
  out.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // Three backslashes and a quote give one backslash and a literal quote, consumed here.
          // After an even count the quote stays unread, and the next pass handles it as a toggle.
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
}

kit::Error ProtectDirectory(osenv::Env& env, const std::string& dir) {
  if (kit::Error err = osenv::CreateDirs(env, dir, 0700); err) return err;
  kit::Result<osenv::FileInfo> info = env.Lstat(dir);
  if (!info) return info.error();
  if (!info->IsDir()) return kit::Errorf("protect {}: not a directory", dir);
  if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
    return osenv::PathErrno("protect", dir, errno);
  }
  return {};
}

kit::Error StopService(ServiceController& service, kit::Clock& clock, kit::TimePoint deadline,
                       const std::function<kit::Error(const ServiceStatus&)>& observer) {
  bool sent = false;
  for (;;) {
    kit::Result<ServiceStatus> status = service.Query();
    if (!status) return status.error();
    if (status->state == kServiceStopped) return {};
    if (kit::Error err = observer(*status); err) return err;
    // Checked after the query, so a service found stopped counts as success even when the deadline
    // has passed.
    if (clock.Now() >= deadline) {
      return kit::Errorf("timed out waiting for service to stop: state={}", status->state);
    }
    if (!sent && status->state != kServiceStopPending && (status->accepts & kAcceptStop) != 0) {
      kit::Result<ServiceStatus> sent_status = service.Control(kControlStop);
      if (sent_status) {
        // Set only on success; after a refusal between states the next poll may send the control
        // again.
        sent = true;
      } else if (!kit::IsKind(sent_status.error(), kErrorServiceCannotAcceptCtrl) &&
                 !kit::IsKind(sent_status.error(), kErrorServiceNotActive)) {
        return sent_status.error();
      }
    }
    (void)kit::After(kServicePollInterval, clock).Recv();
  }
}

}  // namespace installer
