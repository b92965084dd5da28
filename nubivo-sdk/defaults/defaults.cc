/*
 * Builds the two values a session starts from: a configuration and the handler lists of the
 * request pipeline. Both functions fill a local value and return it. They read or pass on `env` on
 * every call, so a changed variable shows up in the next value built, not in earlier ones.
 */
#include "nubivo-sdk/defaults/defaults.h"

#include "nubivo-sdk/corehandlers/corehandlers.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/nubivo/logger.h"
#include "nuvex-sdk/base/transport.h"

namespace defaults {

nubivo::Config Config(osenv::Env& env) {
  nubivo::Config cfg;
  cfg.Credentials = sdkcredentials::EmptyCredentials();
  cfg.Region = env.Getenv("NUVEXSTACK_REGION").value_or("");
  // The shared transport lives for the whole process; the pointer does
  // not own it.
  cfg.HTTPClient = std::shared_ptr<base::Transport>(&base::SharedTransport(), [](base::Transport*) {});
  cfg.ConnectTimeout = kConnectTimeout;
  cfg.Timeout = kTimeout;
  cfg.MaxRetries = nubivo::kUseServiceDefaultRetries;
  cfg.Logger = nubivo::NewDefaultLogger();
  cfg.LogLevel = nubivo::kLogOff;
  return cfg;
}

request::Handlers Handlers(osenv::Env& env) {
  request::Handlers h;
  h.Validate.AfterEachFn = request::HandlerListStopOnError;
  h.Validate.PushBackNamed(corehandlers::ValidateEndpointHandler());
  h.Build.AfterEachFn = request::HandlerListStopOnError;
  h.Build.PushBackNamed(corehandlers::CustomerRequestHandler());
  h.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler());
  // Handlers run in list order, so this check has to be pushed ahead of the handler that sends.
  h.Send.PushBackNamed(corehandlers::ValidateReqSigHandler());
  h.Send.PushBackNamed(corehandlers::SendHandler(env));
  h.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(corehandlers::AfterRetryHandler());
  return h;
}

}  // namespace defaults
