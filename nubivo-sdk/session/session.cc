/*
 * Builds sessions and turns them into client configurations. NewSession folds its configurations
 * into an Options for NewSessionWithOptions, which reads the environment settings, opens a CA
 * bundle named there and leaves the rest to NewSessionFrom. That function works in a fixed order:
 * defaults, the caller's values, the shared files, MergeConfigSrcs for what is still open, then
 * the endpoint resolver and the bundle, which rely on the merged settings. Failures come back as
 * results, so a caller gets a finished session or an error. ClientConfig works on a copy, so
 * resolving an endpoint leaves the session as it was.
 */
#include "nubivo-sdk/session/session.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "nubivo-sdk/defaults/defaults.h"
#include "nubivo-sdk/endpoints/endpoints.h"
#include "nubivo-sdk/internal/shareddefaults/shareddefaults.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/nubivoutil/default_endpoints.h"
#include "nubivo-sdk/processcreds/processcreds.h"
#include "nubivo-sdk/session/env_config.h"
#include "nubivo-sdk/session/shared_config.h"
#include "nuvex-sdk/base/transport.h"
#include "platform/osenv/env.h"

namespace session {
namespace {

constexpr char kCABundleCode[] = "LoadCustomCABundleError";
constexpr char kValidateParametersHandler[] = "core.ValidateParametersHandler";

std::shared_ptr<sdkcredentials::Credentials> StaticCredentials(sdkcredentials::Value v) {
  return std::make_shared<sdkcredentials::Credentials>(std::make_shared<sdkcredentials::StaticProvider>(std::move(v)));
}

// Called for a new session and again by Copy, since a handler of this name may have been pushed
// onto the lists in between.
void InitHandlers(Session& s) { s.Handlers.Validate.RemoveByName(kValidateParametersHandler); }

// The number of certificates in the PEM text.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Stops at the first read that yields no certificate: a text with only a key counts 0, and a
  // malformed block after two good ones leaves the count at 2.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Gives the session a transport of its own that trusts only the bundle's
// authorities, so no other user of a shared transport changes trust.
kit::Error LoadCustomCABundle(Session& s, std::istream& bundle) {
  // Drains the stream from its current position, so a second session built on the same stream
  // object finds no certificates unless it is rewound.
  std::string pem((std::istreambuf_iterator<char>(bundle)), std::istreambuf_iterator<char>());
  if (bundle.bad()) {
    return nubivoerr::New(kCABundleCode, "failed to read custom CA bundle PEM file",
                          kit::Error::New("the bundle could not be read to its end"));
  }
  if (CountCertificates(pem) == 0) return nubivoerr::New(kCABundleCode, "failed to load custom CA bundle PEM file");
  s.Config.HTTPClient = std::make_shared<base::Transport>(std::move(pem));
  return {};
}

// Follows source profiles by recursion until one has no source of its own, then takes the first
// kind that profile offers. A profile with both a source profile and keys therefore uses the
// source's credentials, not its own.
kit::Result<std::shared_ptr<sdkcredentials::Credentials>> ResolveCredsFromProfile(const nubivo::Config& cfg,
                                                                                  const EnvConfig& env,
                                                                                  const SharedConfig& shared) {
  if (shared.SourceProfile) return ResolveCredsFromProfile(cfg, env, *shared.SourceProfile);
  if (shared.Creds.HasKeys()) return StaticCredentials(shared.Creds);
  if (!shared.CredentialProcess.empty()) return processcreds::NewCredentials(shared.CredentialProcess);
  if (!shared.CredentialSource.empty()) {
    // No HasKeys check here: with no keys in the environment the session is still built, and the
    // error appears at the first Get.
    if (shared.CredentialSource == "Environment") return StaticCredentials(env.Creds);
    return nubivoerr::New("SharedConfigErr",
                          "credential source values must be QcmContainer, Ec2InstanceMetadata, or Environment");
  }
  // Nothing found: building succeeds, the first use fails.
  auto chain = std::make_shared<sdkcredentials::ChainProvider>();
  chain->VerboseErrors = cfg.CredentialsChainVerboseErrors.value_or(false);
  chain->Providers = {
      std::make_shared<CredProviderError>(
          nubivoerr::New("EnvAccessKeyNotFound", "failed to find credentials in the environment.")),
      std::make_shared<CredProviderError>(
          nubivoerr::New("SharedCredsLoad", fmt::format("failed to load profile, {}.", env.Profile))),
  };
  return std::make_shared<sdkcredentials::Credentials>(chain);
}

kit::Result<std::shared_ptr<sdkcredentials::Credentials>> ResolveCredentials(const nubivo::Config& cfg,
                                                                             const EnvConfig& env,
                                                                             const SharedConfig& shared,
                                                                             const Options& opts) {
  // Tests the option rather than env.Profile, which may also come from a variable. Only a profile
  // named in the options outranks the environment's keys.
  if (opts.Profile.empty() && env.Creds.HasKeys()) return StaticCredentials(env.Creds);
  return ResolveCredsFromProfile(cfg, env, shared);
}

// Fills only what the defaults and the caller left open, so both must already be merged into
// `cfg`. On an error `cfg` may be partly filled and is not to be used.
kit::Error MergeConfigSrcs(nubivo::Config& cfg, const nubivo::Config& user, const EnvConfig& env,
                           const SharedConfig& shared, const Options& opts, osenv::Env& os) {
  // An empty region counts as unset, so a caller who passes "" still gets the region of the
  // environment or the profile.
  if (cfg.Region.value_or("").empty()) {
    if (!env.Region.empty()) {
      cfg.Region = env.Region;
    } else if (env.EnableSharedConfig && !shared.Region.empty()) {
      cfg.Region = shared.Region;
    }
  }

  // EmptyCredentials() still in `cfg` means that no real credentials were supplied. The check on
  // `user` keeps the caller's object even when it is that same placeholder.
  if (cfg.Credentials == sdkcredentials::EmptyCredentials() && !user.Credentials) {
    kit::Result<std::shared_ptr<sdkcredentials::Credentials>> creds = ResolveCredentials(cfg, env, shared, opts);
    if (!creds.ok()) return creds.error();
    cfg.Credentials = std::move(*creds);
  }

  // Presence decides, not truth: an explicit false in the environment ends the search and beats a
  // true in the profile.
  if (!cfg.EndpointConfigState) {
    if (env.EndpointConfigState) {
      cfg.EndpointConfigState = env.EndpointConfigState;
    } else if (env.EnableSharedConfig && shared.EndpointConfigState) {
      cfg.EndpointConfigState = shared.EndpointConfigState;
    }
  }

  if (!cfg.EndpointConfigPath) {
    if (!env.EndpointConfigPath.empty()) {
      cfg.EndpointConfigPath = env.EndpointConfigPath;
    } else if (env.EnableSharedConfig && !shared.EndpointConfigPath.empty()) {
      cfg.EndpointConfigPath = shared.EndpointConfigPath;
    } else {
      cfg.EndpointConfigPath = shareddefaults::SharedEndpointConfigFilename(os);
    }
  }
  return {};
}

// `env` must already reflect the Profile and mode options, because the files are loaded by its
// fields alone. `ca_bundle` is borrowed for the call; null keeps the transport that `cfg` came
// with.
kit::Result<std::shared_ptr<Session>> NewSessionFrom(const Options& opts, const EnvConfig& env, std::istream* ca_bundle,
                                                     osenv::Env& os) {
  nubivo::Config cfg = defaults::Config(os);
  // The caller's lists replace the defaults as a whole: one handler pushed onto one list means
  // that no default handler is installed.
  request::Handlers handlers = opts.Handlers.IsEmpty() ? defaults::Handlers(os) : opts.Handlers.Copy();

  // Kept apart from `cfg` so that later checks can tell the caller's credentials from the default
  // ones.
  nubivo::Config user;
  nubivo::MergeInConfig(user, &opts.Config);
  nubivo::MergeInConfig(cfg, &user);

  std::vector<std::string> files;
  if (opts.ConfigFiles) {
    files = *opts.ConfigFiles;
  } else if (env.EnableSharedConfig) {
    // The order gives the credentials file the last word when both files set the same key.
    files = {env.SharedConfigFile, env.SharedCredentialsFile};
  } else {
    files = {env.SharedCredentialsFile};
  }

  SharedConfig shared;
  kit::Result<SharedConfig> loaded = LoadSharedConfig(env.Profile, files, env.EnableSharedConfig, os);
  if (loaded.ok()) {
    shared = std::move(*loaded);
  } else {
    // A load error is forgiven in two cases: no profile was named, shared config is off and keys
    // come from elsewhere; or the named profile does not exist. `shared` then stays empty, so
    // credentials may end in the failing chain. Other errors, such as an incomplete source
    // profile, stop the build.
    bool have_creds = env.Creds.HasKeys() || user.Credentials != nullptr;
    bool tolerated = (env.Profile.empty() && !env.EnableSharedConfig && have_creds) ||
                     AsSharedConfigError<SharedConfigProfileNotExistsError>(loaded.error()) != nullptr;
    if (!tolerated) return loaded.error();
  }

  if (kit::Error err = MergeConfigSrcs(cfg, user, env, shared, opts, os)) return err;

  // Must follow MergeConfigSrcs, which settles both the switch and the path. A resolver given by
  // the caller is kept and the file is not read.
  if (cfg.EndpointConfigState.value_or(false) && !cfg.EndpointResolver) {
    auto resolver = std::make_shared<endpoints::FileEndpointConfigResolver>();
    resolver->Path = cfg.EndpointConfigPath.value_or("");
    if (kit::Error err = resolver->Load(os)) return err;
    cfg.EndpointResolver = std::move(resolver);
  }

  auto s = std::make_shared<Session>();
  s->Config = std::move(cfg);
  s->Handlers = std::move(handlers);
  s->OSEnv = &os;
  InitHandlers(*s);

  if (ca_bundle != nullptr) {
    // Needs s->Config in place, because the bundle's transport replaces the HTTPClient there, even
    // one the caller set.
    if (kit::Error err = LoadCustomCABundle(*s, *ca_bundle)) return err;
  }
  return s;
}

// A client configuration whose requests all fail with `err`.
client::Config FailingClientConfig(Session copy, kit::Error err) {
  client::Config c;
  c.Handlers = std::move(copy.Handlers);
  // Pushed to the front so that the error is set before the other Validate handlers run. The
  // lambda holds its own copy of the error, as it outlives this call.
  c.Handlers.Validate.PushFrontNamed({"session.EndpointResolveError", [err](request::Request& r) { r.Error = err; }});
  c.NubivoConfig = std::make_shared<nubivo::Config>(std::move(copy.Config));
  c.OSEnv = copy.OSEnv;
  return c;
}

client::Config MakeClientConfig(Session copy) {
  client::Config c;
  std::string region = copy.Config.Region.value_or("");
  std::string endpoint = copy.Config.Endpoint.value_or("");
  if (!endpoint.empty()) {
    c.Endpoint = endpoints::AddScheme(endpoint, copy.Config.DisableSSL.value_or(false));
    c.SigningRegion = region;
  }
  c.NubivoConfig = std::make_shared<nubivo::Config>(std::move(copy.Config));
  c.Handlers = std::move(copy.Handlers);
  c.OSEnv = copy.OSEnv;
  return c;
}

}  // namespace

Session Session::Copy(std::initializer_list<const nubivo::Config*> cfgs) const {
  Session s;
  s.Config = Config.Copy(cfgs);
  s.Handlers = Handlers.Copy();
  s.OSEnv = OSEnv;
  InitHandlers(s);
  return s;
}

client::Config Session::ClientConfig(const std::string& service_name,
                                     std::initializer_list<const nubivo::Config*> cfgs) const {
  // Merged before the lookup, so a region passed for this client steers the endpoint it gets.
  Session s = Copy(cfgs);
  std::string region = s.Config.Region.value_or("");
  // Asks for presence, not content: an endpoint explicitly set to "" skips resolution and yields a
  // client without one.
  if (!s.Config.Endpoint) {
    if (s.Config.EndpointConfigState.value_or(false) && s.Config.EndpointResolver) {
      kit::Result<endpoints::ResolvedEndpoint> resolved = s.Config.EndpointResolver->EndpointFor(service_name, region);
      if (!resolved.ok()) return FailingClientConfig(std::move(s), resolved.error());
      s.Config.Endpoint = resolved->URL;
    } else {
      // OSEnv is dereferenced here, so a Session filled in by hand needs one before it asks for a
      // default endpoint.
      s.Config.Endpoint = nubivoutil::GetDefaultEndpointByServiceInfo(
          service_name, region, s.Config.BootstrapRegion ? &*s.Config.BootstrapRegion : nullptr, s.Config.UseDualStack,
          *s.OSEnv);
    }
  }
  return MakeClientConfig(std::move(s));
}

client::Config Session::ClientConfigNoResolveEndpoint(std::initializer_list<const nubivo::Config*> cfgs) const {
  return MakeClientConfig(Copy(cfgs));
}

kit::Result<std::shared_ptr<Session>> NewSession(osenv::Env& env, std::initializer_list<const nubivo::Config*> cfgs) {
  Options opts;
  for (const nubivo::Config* c : cfgs) nubivo::MergeInConfig(opts.Config, c);
  return NewSessionWithOptions(env, std::move(opts));
}

kit::Result<std::shared_ptr<Session>> NewSessionWithOptions(osenv::Env& os, Options opts) {
  // kModeOn needs its own loader because the switch also decides which variables are read.
  // kModeOff only clears the flag afterwards, so NUVEXSTACK_DEFAULT_REGION still counts if the
  // environment had the switch on.
  EnvConfig env = opts.SharedConfigMode == SharedConfigState::kModeOn ? LoadSharedEnvConfig(os) : LoadEnvConfig(os);
  if (!opts.Profile.empty()) env.Profile = opts.Profile;
  if (opts.SharedConfigMode == SharedConfigState::kModeOff) env.EnableSharedConfig = false;
  if (opts.SharedConfigMode == SharedConfigState::kModeOn) env.EnableSharedConfig = true;

  std::istream* bundle = opts.CABundle.get();
  // Declared outside the block because `bundle` may point to it until NewSessionFrom returns.
  std::istringstream file;
  if (!env.CustomCABundle.empty() && bundle == nullptr) {
    auto opened = os.NewReadableFile(env.CustomCABundle);
    if (!opened) return nubivoerr::New(kCABundleCode, "failed to open custom CA bundle PEM file", opened.error());
    kit::Result<std::string> pem = osenv::ReadAll(**opened);
    if (!pem) return nubivoerr::New(kCABundleCode, "failed to read custom CA bundle PEM file", pem.error());
    file.str(std::move(*pem));
    bundle = &file;
  }
  return NewSessionFrom(opts, env, bundle, os);
}

}  // namespace session
