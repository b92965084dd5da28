// The shared configuration and credential files: one profile read from an
// ordered list of INI files, its link to a source profile, and the checks
// on the combinations of settings a profile may hold.
//
// A key in a later file overrides the same key of an earlier one; a key
// missing from a later file keeps the earlier value. The three key entries
// count only together: an id and a secret from the same file. Files that
// cannot be opened are skipped.
//
// Every call reads the files anew and works on its own data.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/result.h"
#include "nubivo-sdk/credentials/credentials.h"
#include "nubivo-sdk/internal/ini/ini.h"
#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "platform/osenv/env.h"

namespace session {

// One profile's settings; texts are empty and optional switches absent
// until a key sets them.
struct SharedConfig {
  sdkcredentials::Value Creds;
  std::string CredentialSource;
  std::string CredentialProcess;
  std::string WebIdentityTokenFile;
  std::string RoleARN;
  std::string RoleSessionName;
  std::string ExternalID;
  std::string MFASerial;
  std::string SourceProfileName;
  // The record of the source profile that supplies the credentials.
  std::shared_ptr<SharedConfig> SourceProfile;
  std::string Region;
  std::optional<bool> EnableEndpointDiscovery;
  std::optional<bool> EndpointConfigState;
  std::string EndpointConfigPath;

  // Whether the profile supplies credentials of some kind.
  bool HasCredentials() const;
};

struct SharedConfigFile {
  std::string Filename;
  ini::Sections IniData;
};

// "SharedConfigLoadError": a file is not valid INI.
class SharedConfigLoadError final : public nubivoerr::Error {
 public:
  SharedConfigLoadError(std::string filename, kit::Error err) : Filename(std::move(filename)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigLoadError"; }
  std::string Message() const override;
  kit::Error OrigErr() const override { return Err; }
  std::string String() const override;

  std::string Filename;
  kit::Error Err;
};

// "SharedConfigProfileNotExistsError": no file has the profile.
class SharedConfigProfileNotExistsError final : public nubivoerr::Error {
 public:
  explicit SharedConfigProfileNotExistsError(std::string profile, kit::Error err = {})
      : Profile(std::move(profile)), Err(std::move(err)) {}
  std::string Code() const override { return "SharedConfigProfileNotExistsError"; }
  std::string Message() const override;
  kit::Error OrigErr() const override { return Err; }
  std::string String() const override;

  std::string Profile;
  kit::Error Err;
};

// "SharedConfigAssumeRoleError": the source profile is missing or has no
// credentials.
class SharedConfigAssumeRoleError final : public nubivoerr::Error {
 public:
  SharedConfigAssumeRoleError(std::string role_arn, std::string source_profile)
      : RoleARN(std::move(role_arn)), SourceProfile(std::move(source_profile)) {}
  std::string Code() const override { return "SharedConfigAssumeRoleError"; }
  std::string Message() const override;
  kit::Error OrigErr() const override { return {}; }
  std::string String() const override;

  std::string RoleARN;
  std::string SourceProfile;
};

// "CredentialRequiresARNError": a credential type that needs a role names
// none.
class CredentialRequiresARNError final : public nubivoerr::Error {
 public:
  CredentialRequiresARNError(std::string type, std::string profile)
      : Type(std::move(type)), Profile(std::move(profile)) {}
  std::string Code() const override { return "CredentialRequiresARNError"; }
  std::string Message() const override;
  kit::Error OrigErr() const override { return {}; }
  std::string String() const override;

  std::string Type;
  std::string Profile;
};

// Two credential settings in one profile.
inline const kit::Error& ErrSharedConfigSourceCollision = kit::Sentinel(
    nubivoerr::New("SharedConfigErr", "only source profile or credential source can be specified, not both"));

// The typed record of err itself, or nullptr.
template <class T>
const T* AsSharedConfigError(const kit::Error& err) {
  return dynamic_cast<const T*>(nubivoerr::AsError(err));
}

// Parses the files of `env` in order; files that cannot be opened are
// skipped, a file that is not valid INI fails with SharedConfigLoadError.
kit::Result<std::vector<SharedConfigFile>> LoadSharedConfigIniFiles(const std::vector<std::string>& filenames,
                                                                    osenv::Env& env);

// Reads `profile` ("default" when empty) from the files. With
// `load_config_keys` the keys only the config file is meant to carry
// (roles, source profile, credential source, region) are read too. On
// failure nothing of the record is returned.
kit::Result<SharedConfig> LoadSharedConfig(std::string profile, const std::vector<std::string>& filenames,
                                           bool load_config_keys, osenv::Env& env);

}  // namespace session
