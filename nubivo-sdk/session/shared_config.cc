/*
 * Builds one profile's settings from an ordered list of INI files. LoadSharedConfig parses the
 * files, and SetFromIniFiles then lays each file's section over the same record, checks the
 * combination and calls itself for the profile that source_profile names, so the result is a chain
 * of linked records. The set of seen profile names is shared by the whole recursion and is what
 * ends a loop. Failures travel as typed error records inside kit::Error, and the type is what
 * tells a profile that is merely absent from a failure that must stop the load.
 */
#include "nubivo-sdk/session/shared_config.h"

#include <fmt/format.h>

namespace session {
namespace {

kit::Error Make(std::shared_ptr<const nubivoerr::Error> e) {
  // The cause is read here because e is moved away in the return; an error without a cause passes
  // an empty list.
  kit::Error cause = e->OrigErr();
  std::vector<kit::Error> causes;
  if (cause) causes.push_back(cause);
  return nubivoerr::FromError(std::move(e), causes);
}

template <class T, class... Args>
kit::Error MakeError(Args&&... args) {
  return Make(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Sets `target` to the key's text when the section has the key, even when
// the text is empty.
void UpdateString(std::string& target, const ini::Section& section, const std::string& key) {
  if (!section.Has(key)) return;
  target = section.values().at(key).StringValue();
}

// An absent key leaves the optional as it was, so a later file without the key keeps an earlier
// true or false.
void UpdateBool(std::optional<bool>& target, const ini::Section& section, const std::string& key) {
  if (!section.Has(key)) return;
  target = section.values().at(key).BoolValue();
}

// Removes the role settings together with the source_profile link. With the link empty,
// SetFromIniFiles returns before it recurses again.
void ClearAssumeRoleOptions(SharedConfig& cfg) {
  cfg.RoleARN.clear();
  cfg.ExternalID.clear();
  cfg.MFASerial.clear();
  cfg.RoleSessionName.clear();
  cfg.SourceProfileName.clear();
}

// Drops the profile's own credentials once a source profile is to supply them. SourceProfileName
// stays set, so HasCredentials still holds for a record in the middle of a chain.
void ClearCredentialOptions(SharedConfig& cfg) {
  cfg.CredentialSource.clear();
  cfg.CredentialProcess.clear();
  cfg.WebIdentityTokenFile.clear();
  cfg.Creds = {};
}

// Reports the first type that is set, in the order tested. A profile with only credential_process
// or plain keys leaves type empty and needs no role.
kit::Error ValidateCredentialsRequireARN(const SharedConfig& cfg, const std::string& profile) {
  std::string type;
  if (!cfg.SourceProfileName.empty()) {
    type = "source_profile";
  } else if (!cfg.CredentialSource.empty()) {
    type = "credential_source";
  } else if (!cfg.WebIdentityTokenFile.empty()) {
    type = "web_identity_token_file";
  }
  if (!type.empty() && cfg.RoleARN.empty()) return MakeError<CredentialRequiresARNError>(type, profile);
  return {};
}

// Plain keys are not counted: source_profile with keys gives n = 1 and passes, while
// source_profile with credential_process gives n = 2 and collides.
kit::Error ValidateCredentialType(const SharedConfig& cfg) {
  int n = 0;
  for (const std::string* s :
       {&cfg.SourceProfileName, &cfg.CredentialSource, &cfg.CredentialProcess, &cfg.WebIdentityTokenFile}) {
    if (!s->empty()) ++n;
  }
  if (n > 1) return ErrSharedConfigSourceCollision;
  return {};
}

// Fills cfg from one file; a file without the profile changes nothing.
kit::Error SetFromIniFile(SharedConfig& cfg, const std::string& profile, const SharedConfigFile& file,
                          bool load_config_keys) {
  // The exact name wins and the two sections are not merged: with both [work] and [profile work]
  // in a file, only [work] is read.
  std::optional<ini::Section> section = file.IniData.GetSection(profile);
  if (!section) section = file.IniData.GetSection("profile " + profile);
  if (!section) return MakeError<SharedConfigProfileNotExistsError>(profile);
  const ini::Section& s = *section;
  // With the switch off SourceProfileName stays empty, so no source profile is followed. A token
  // file is still read below and then fails the role check, as RoleARN stays empty too.
  if (load_config_keys) {
    UpdateString(cfg.RoleARN, s, "role_trn");
    UpdateString(cfg.ExternalID, s, "external_id");
    UpdateString(cfg.MFASerial, s, "mfa_serial");
    UpdateString(cfg.RoleSessionName, s, "role_session_name");
    UpdateString(cfg.SourceProfileName, s, "source_profile");
    UpdateString(cfg.CredentialSource, s, "credential_source");
    UpdateString(cfg.Region, s, "region");
  }
  UpdateString(cfg.CredentialProcess, s, "credential_process");
  UpdateString(cfg.WebIdentityTokenFile, s, "web_identity_token_file");

  // The keys count only when one file holds both the id and the secret.
  sdkcredentials::Value creds;
  UpdateString(creds.AccessKeyID, s, "nubivo_access_key_id");
  UpdateString(creds.SecretAccessKey, s, "nubivo_secret_access_key");
  UpdateString(creds.SessionToken, s, "nubivo_session_token");
  if (creds.HasKeys()) {
    creds.ProviderName = fmt::format("SharedConfigCredentials: {}", file.Filename);
    // The value is replaced as a whole, so a session token from an earlier file does not end up
    // beside the keys of a later one.
    cfg.Creds = std::move(creds);
  }

  UpdateBool(cfg.EnableEndpointDiscovery, s, "endpoint_discovery_enabled");
  UpdateBool(cfg.EndpointConfigState, s, "endpoint_config_state");
  UpdateString(cfg.EndpointConfigPath, s, "endpoint_config_path");
  return {};
}

kit::Error SetFromIniFiles(SharedConfig& cfg, std::set<std::string>& seen, const std::string& profile,
                           const std::vector<SharedConfigFile>& files, bool load_config_keys) {
  // No parsed file, whether none was listed or all were skipped, is a success with an empty record
  // and not a missing profile.
  if (files.empty()) return {};
  kit::Error missing;
  size_t found = 0;
  for (const SharedConfigFile& f : files) {
    kit::Error err = SetFromIniFile(cfg, profile, f, load_config_keys);
    if (!err) {
      ++found;
      continue;
    }
    // A file without the profile is only remembered, since another file may have it; the error is
    // returned when none did.
    if (AsSharedConfigError<SharedConfigProfileNotExistsError>(err) == nullptr) return err;
    missing = err;
  }
  if (found == 0) return missing;

  // A profile reached again through source_profile links may only supply
  // credentials; this also ends a chain that loops.
  if (seen.count(profile) > 0) {
    // For [self] with source_profile = self the second pass lands here: its keys stay, its link
    // goes, and the return on an empty SourceProfileName ends the recursion.
    ClearAssumeRoleOptions(cfg);
  } else if (kit::Error err = ValidateCredentialsRequireARN(cfg, profile)) {
    return err;
  }
  // Must come before the recursive call, or a link back to this profile would not be recognised.
  seen.insert(profile);

  if (kit::Error err = ValidateCredentialType(cfg)) return err;
  if (cfg.SourceProfileName.empty()) return {};

  // Runs after the type check, because clearing first would hide a collision.
  ClearCredentialOptions(cfg);
  auto src = std::make_shared<SharedConfig>();
  if (kit::Error err = SetFromIniFiles(*src, seen, cfg.SourceProfileName, files, load_config_keys)) {
    // Only a missing source profile is reworded; other errors from deeper in the chain come
    // through unchanged.
    if (AsSharedConfigError<SharedConfigProfileNotExistsError>(err) != nullptr) {
      return MakeError<SharedConfigAssumeRoleError>(cfg.RoleARN, cfg.SourceProfileName);
    }
    return err;
  }
  // A source with only a region fails here, while one that links onward passes by its own
  // SourceProfileName.
  if (!src->HasCredentials()) return MakeError<SharedConfigAssumeRoleError>(cfg.RoleARN, cfg.SourceProfileName);
  cfg.SourceProfile = std::move(src);
  return {};
}

}  // namespace

bool SharedConfig::HasCredentials() const {
  return !SourceProfileName.empty() || !CredentialSource.empty() || !CredentialProcess.empty() ||
         !WebIdentityTokenFile.empty() || Creds.HasKeys();
}

std::string SharedConfigLoadError::Message() const { return fmt::format("failed to load config file, {}", Filename); }
std::string SharedConfigLoadError::String() const { return nubivoerr::SprintError(Code(), Message(), "", Err); }

std::string SharedConfigProfileNotExistsError::Message() const {
  return fmt::format("failed to get profile, {}", Profile);
}
std::string SharedConfigProfileNotExistsError::String() const {
  return nubivoerr::SprintError(Code(), Message(), "", Err);
}

std::string SharedConfigAssumeRoleError::Message() const {
  return fmt::format("failed to load assume role for {}, source profile {} has no shared credentials", RoleARN,
                     SourceProfile);
}
std::string SharedConfigAssumeRoleError::String() const { return nubivoerr::SprintError(Code(), Message(), "", {}); }

std::string CredentialRequiresARNError::Message() const {
  return fmt::format("credential type {} requires role_arn, profile {}", Type, Profile);
}
std::string CredentialRequiresARNError::String() const { return nubivoerr::SprintError(Code(), Message(), "", {}); }

kit::Result<std::vector<SharedConfigFile>> LoadSharedConfigIniFiles(const std::vector<std::string>& filenames,
                                                                    osenv::Env& env) {
  std::vector<SharedConfigFile> files;
  for (const std::string& name : filenames) {
    kit::Result<ini::Sections> sections = ini::OpenFile(name, env);
    if (!sections.ok()) {
      const nubivoerr::Error* e = nubivoerr::AsError(sections.error());
      if (e != nullptr && e->Code() == "FailedRead") continue;  // a missing file is skipped
      // One malformed file fails the whole load, even when earlier files parsed well.
      return MakeError<SharedConfigLoadError>(name, sections.error());
    }
    // The order of filenames is kept, which is what lets later files override earlier ones.
    files.push_back(SharedConfigFile{name, std::move(*sections)});
  }
  return files;
}

kit::Result<SharedConfig> LoadSharedConfig(std::string profile, const std::vector<std::string>& filenames,
                                           bool load_config_keys, osenv::Env& env) {
  if (profile.empty()) profile = "default";
  kit::Result<std::vector<SharedConfigFile>> files = LoadSharedConfigIniFiles(filenames, env);
  if (!files.ok()) return files.error();
  SharedConfig cfg;
  std::set<std::string> seen;
  if (kit::Error err = SetFromIniFiles(cfg, seen, profile, *files, load_config_keys)) return err;
  return cfg;
}

}  // namespace session
