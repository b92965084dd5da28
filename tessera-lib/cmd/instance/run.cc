#include "cmd/instance/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cmd/instance/agent.h"
#include "cmd/instance/components.h"
#include "cmd/instance/configuration.h"
#include "cmd/windowsagent/windowsagent.h"
#include "common/config.h"
#include "common/credentials/provider_map.h"
#include "common/host/host.h"
#include "common/quillapi/request.h"
#include "monitor/metric/account_status.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace instance {

std::string ConfigPathFlag;
std::string HomeFlag;

kit::Error Run(std::string_view argv0) {
  kit::Error err;
  {
    // The agent's files and environment variables, named once here.
    osenv::Env& env = osenv::Default();
    platform::InterruptWatch watch;
    auto stop = windowsagent::ParentStop(watch.signal(), env);
    if (!stop) {
      err = stop.error();
    } else {
      Agent t(env);
      err = t.RunUntil(argv0, stop->signal());
      if (t.StopStillRunning()) {
        // The stop steps run on and use the instance, the components and
        // the program's statics: the process ends here, without running
        // any destructor under them. The lock is released and the logs
        // are written by now.
        std::fprintf(stderr, "%s exit due to error: %s\n", kAgentName, err.Message().c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
    // Ends the watch, which also ends the stop-event poller.
    watch.Stop();
  }
  if (err) std::fprintf(stderr, "%s exit due to error: %s\n", kAgentName, err.Message().c_str());
  return err;
}

kit::Error Check() {
  const bool color = platform::StdoutIsColorTerminal();
  auto line = [color](bool ok, const std::string& text) {
    if (color) {
      std::fprintf(stdout, "\x1b[%dm%s\x1b[0m", ok ? 32 : 31, text.c_str());
    } else {
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
  };
  auto fail = [&](const char* what, const kit::Error& err) {
    line(false, fmt::format("[ERROR] {} failed: {}\n", what, err.Message()));
    return err;
  };
  // The check resolves no home: a relative -c is taken from the current
  // directory and no pushed configuration is merged.
  auto tree = LoadYamlConfig(ResolveConfigPath(ConfigPathFlag, "."), std::nullopt, osenv::Default());
  if (!tree) return fail("load yaml config", tree.error());
  common::Config cfg = common::NewDefaultConfig();
  if (kit::Error err = common::UnpackConfig(**tree, &cfg)) return fail("unpack config", err);
  if (kit::Error err = MigrateOldagentConfig(**tree, &cfg)) return fail("migrate config", err);
  if (kit::Error err = ValidateConfig(&cfg)) return fail("validate config", err);
  auto quill = (*tree)->Child("output.quill", -1);
  if (!quill) return fail("get output.quill config", quill.error());
  host::Identity host;
  if (kit::Error err = host::Init(quill->get(), host::PosixSystem(osenv::Default()), cfg, host))
    return fail("init host info", err);
  // The tenants' status records: nothing reads them in the check.
  metric::StatusMetricsV2 status;
  credentials::ProviderMap tenants(status, {.env = osenv::Default()});
  data::ServiceNameAccountIDMachineGroupLabels labels;
  if (kit::Error err = InitTenants(**quill, tenants, labels)) return fail("init credentials info", err);
  // No installation identity for the check: its requests carry an empty id.
  // The client keeps its address, so it lives to the end of the check.
  const tessera::Identity agent{};
  std::unique_ptr<quillapi::Client> client = InitLogServiceClient(cfg, tenants, nullptr, host, agent, nullptr, nullptr);
  TenantCheck result = CheckTenants(*client, tenants);
  for (const auto& f : result.failed) {
    line(false, fmt::format("[ERROR] check account_id: {} heartbeat failed: {}\n", f.account_id, f.error));
  }
  for (const auto& id : result.succeeded) line(true, fmt::format("[OK] check account_id: {} heartbeat success\n", id));
  line(true, fmt::format("Tessera IP: {}\n", host.IP));
  if (!host.Label.empty()) line(true, fmt::format("Tessera Label: {}\n", host.Label));
  return {};
}

}  // namespace instance
