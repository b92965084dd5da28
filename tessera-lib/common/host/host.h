// Host identity: the host IP, the machine-group labels and the host name the
// agent reports to the log service and writes into records.
//
// Init settles an Identity once during start-up from the `output.quill`
// section of the configuration and from the machine (environment variables,
// host name, network interfaces). Its values are empty until then; they are
// written before any reader starts and read without locks afterwards. Init
// and the Get* functions are not meant to run concurrently with readers of
// the Identity they fill.
//
// The functions take the machine as a `System` (system.h) so that their
// rules can be exercised against a made-up machine; the defaults use the
// real one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brisa/describe.h"
#include "common/config.h"
#include "common/host/ip.h"
#include "common/host/system.h"
#include "kit/result.h"

namespace config {
class C;
}

namespace host {

// The host settings of the `output.quill` section.
struct IpLabelConfig {
  std::string Ip;        // a fixed host IP
  std::string Label;     // machine-group labels separated by ","
  std::string IpPolicy;  // how to find the IP when Ip is empty
  // Set by Validate: Label split at ",", and those labels joined by spaces.
  std::vector<std::string> labels;
  std::string label;

  // Refuses Ip and Label together, an Ip that is no IP address and any
  // label piece that is not 2 to 128 characters of a-z, 0-9, "-" and "_";
  // fills labels and label. Run by the configuration unpack.
  kit::Error Validate();
};
BRISA_DESCRIBE_BEGIN(IpLabelConfig, "host.IpLabelConfig")
  BRISA_FIELD(Ip, R"(config:"ip")")
  BRISA_FIELD(Label, R"(config:"label")")
  BRISA_FIELD(IpPolicy, R"(config:"ip_policy")")
  BRISA_PRIVATE_FIELD(labels)
  BRISA_PRIVATE_FIELD(label)
BRISA_DESCRIBE_END()

// The host identity of one run of the agent.
struct Identity {
  // The host IP as text.
  std::string IP;
  // IP, or empty when `advance.disable_source` is set: the source of every
  // log group.
  std::string SourceIP;
  // The host name.
  std::string Hostname;
  // The labels exactly as configured.
  std::string Label;
  // The labels joined by single spaces.
  std::string JoinedLabel;
  // The list of labels.
  std::vector<std::string> Labels;
};

// Sets every value of `id` from the `output.quill` section (null: an absent
// section), the machine and the agent's `daemonset_mode` and
// `advance.disable_source` (`settings`). Errors read "init host info fail:
// <cause>".
kit::Error Init(const config::C* section, const System& sys, const common::Config& settings, Identity& id);

// Sets id.Hostname: in daemon-set mode a non-empty NODE_NAME, otherwise the
// operating system's host name (a failure is logged and returned).
kit::Error GetHostname(const System& sys, bool daemonset_mode, Identity& id);

// Sets id.IP by the policy: "env:NAME", "hostname", an interface name, or
// empty (NODE_IP in daemon-set mode or when IS_STS_FLAG is true, else any
// interface). Failed steps are logged and fall back to the IP of any
// interface; only the last failure is returned, and id.IP is then unchanged.
kit::Error GetIP(std::string_view policy, const System& sys, bool daemonset_mode, Identity& id);

// The IP named by an environment variable, in canonical text.
kit::Result<std::string> GetByEnv(std::string_view name, const System& sys);
// The first valid address (ip.h) of the host name's look-up.
kit::Result<std::string> GetByHostname(int family, const System& sys);
// The first valid address of the named network interface.
kit::Result<std::string> GetByName(std::string_view name, int family, const System& sys);
// The first valid address of all network interfaces.
kit::Result<std::string> GetAnyValidateIP(int family, const System& sys);

}  // namespace host
