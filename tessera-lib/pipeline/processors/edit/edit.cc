/*
 * Builds and runs the processors that append, filter and rename a record's contents. Each New
 * unpacks and checks its settings and returns either a ready processor or an error, so Run works
 * on data prepared beforehand: the resolved field template, the set of listed keys, or the rename
 * entries that take effect. Run edits the Contents vector of the record in place and returns the
 * same event, or a null event when a filter leaves nothing. Register ties the configuration names
 * to these factories.
 */
#include "pipeline/processors/edit/edit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "basis/logp/global.h"
#include "common/host/host.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/util/errors.h"
#include "platform/osenv/env.h"

namespace edit {

namespace {

kit::Error UnpackFailure(std::string_view name, const kit::Error& cause) {
  return kit::Errorf("fail to unpack the {} configuration: {}", name, cause);
}

}  // namespace

// ---------------------------------------------------------------------------
// add_kvs / add_fields

kit::Result<std::string> ResolveAddKvsValue(const std::string& key, const std::string& value, osenv::Env* env,
                                            const host::Identity* host, const logp::Logger& log) {
  // The two metadata forms must match in full; a text such as "metadata:hosts" falls through and
  // is kept as a literal.
  if (value == "metadata:host") {
    const std::string name = host != nullptr ? host->Hostname : std::string();
    log.Infof("key is: {}, metadata is: host, value is: {}", key, name);
    return name;
  }
  if (value == "metadata:host_ip") {
    const std::string ip = host != nullptr ? host->IP : std::string();
    log.Infof("key is: {}, metadata is: host_ip, value is: {}", key, ip);
    return ip;
  }
  // The shortest text that qualifies is "${}", which gives an empty name. For "${HOME}", 7
  // characters, substr(2, 4) yields HOME. A lone "${" does not end in a brace and stays a literal.
  if (value.size() >= 3 && value.starts_with("${") && value.ends_with('}')) {
    const std::string name = value.substr(2, value.size() - 3);
    if (env == nullptr) return kit::Errorf("no environment to read the variable {} of key {} from", name, key);
    std::optional<std::string> got = env->Getenv(name);
    // The variable may hold a secret: only its name is logged.
    log.Infof("key is: {}, env_name is: {}{}", key, name, got ? "" : " (not set)");
    // An unset variable and one set to the empty string give the same value; the log line above
    // tells them apart.
    return got.value_or("");
  }
  log.Infof("key is: {}, value is: {}", key, value);
  return value;
}

kit::Result<processors::ProcessorPtr> AddKvs::New(const config::C& tree, osenv::Env* env, const host::Identity* host,
                                                  const logp::AlarmLogger& log) {
  AddKvsConfig cfg;
  // References stay as written: "${NAME}" is this processor's own
  // environment lookup, which takes an unset variable as empty.
  if (kit::Error err = tree.UnpackWithResolveNOOP(cfg)) return UnpackFailure(kAddKvsName, err);
  const logp::Logger info = logp::NewLogger("processors");
  std::vector<proto::LogContent> tmpl;
  tmpl.reserve(cfg.Fields.size());
  // The map iterates in ascending key order, and that order becomes the order in which Run
  // appends.
  for (const auto& [key, value] : cfg.Fields) {
    kit::Result<std::string> resolved = ResolveAddKvsValue(key, value, env, host, info);
    // The one way to fail here is a "${NAME}" value without an environment; a missing host just
    // gives an empty text.
    if (!resolved) return kit::Errorf("{}: {}", kAddKvsName, resolved.error());
    tmpl.push_back({key, std::move(*resolved)});
  }
  return processors::ProcessorPtr(new AddKvs(std::move(cfg), std::move(tmpl), log));
}

processors::RunResult AddKvs::Run(message::Event* event) {
  // With no fields configured, the event is handed back without being looked into.
  if (tmpl_.empty()) return {event, {}};
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  contents.insert(contents.end(), tmpl_.begin(), tmpl_.end());
  return {event, {}};
}

// Prints the values as configured, not as resolved, so a "${NAME}" shows the reference and not
// what the variable held.
std::string AddKvs::String() const {
  std::string fields;
  for (const auto& [key, value] : cfg_.Fields) {
    if (!fields.empty()) fields += ' ';
    fmt::format_to(std::back_inserter(fields), "{}:{}", key, value);
  }
  return fmt::format("{}=[fields=map[{}]]", kAddKvsName, fields);
}

// ---------------------------------------------------------------------------
// drop_fields / keep_fields

kit::Error FieldsConfig::Validate() {
  // Fields stays as listed, with its order and duplicates, because String prints it; Run looks
  // keys up in Set.
  if (Fields.empty()) return procutil::ErrFieldsEmpty;
  Set = std::set<std::string, std::less<>>(Fields.begin(), Fields.end());
  return {};
}

kit::Result<processors::ProcessorPtr> FieldsFilter::New(std::string_view name, bool keep_listed, const config::C& tree,
                                                        const logp::AlarmLogger& log) {
  FieldsConfig cfg;
  // Unpack also runs FieldsConfig::Validate, which fills the Set that Run depends on and rejects
  // an empty list.
  if (kit::Error err = tree.Unpack(cfg)) return UnpackFailure(name, err);
  return processors::ProcessorPtr(new FieldsFilter(name, keep_listed, std::move(cfg), log));
}

processors::RunResult FieldsFilter::Run(message::Event* event) {
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // Removes a content when "is listed" differs from keep_listed_. For drop_fields (false) a listed
  // key gives true != false and goes; for keep_fields (true) it gives true != true and stays,
  // while an unlisted key goes.
  std::erase_if(contents, [this](const proto::LogContent& c) { return cfg_.Set.contains(c.Key) != keep_listed_; });
  // This also drops a record that arrived without contents, even though nothing was removed from
  // it.
  if (contents.empty()) return {nullptr, {}};
  return {event, {}};
}

std::string FieldsFilter::String() const { return fmt::format("{}=[fields=[{}]]", name_, fmt::join(cfg_.Fields, " ")); }

// ---------------------------------------------------------------------------
// rename

kit::Error RenameConfig::Validate() {
  Chosen = Lists.Chosen(false);
  if (Chosen.empty()) return procutil::ErrFieldsEmpty;
  for (RenameField& f : Chosen) {
    if (f.Field.empty()) return procutil::ErrFieldEmpty;
    if (f.NewField.empty()) return procutil::ErrNewFieldEmpty;
    // Writes the default back into the entry, because Run dereferences the optional without
    // checking it.
    f.IgnoreMissing = f.IgnoreMissing.value_or(true);
  }
  // Has to follow the loop: Apply holds its own entries, which must already carry the filled-in
  // IgnoreMissing.
  Apply = procutil::LastEntryPerField(Chosen);
  return {};
}

Rename::Rename(RenameConfig cfg, const logp::AlarmLogger& log)
    : cfg_(std::move(cfg)), log_(logp::NewCountLogger(log, logp::ProcessorTriggerValue.load())) {}

kit::Result<processors::ProcessorPtr> Rename::New(const config::C& tree, const logp::AlarmLogger& log) {
  RenameConfig cfg;
  kit::Error err = procutil::UnpackEntryLists(tree, "fields", cfg.Lists);
  // UnpackEntryLists fills the raw lists; Validate then derives Chosen and Apply from them, so it
  // must run before the constructor takes the config.
  if (!err) err = cfg.Validate();
  if (err) return UnpackFailure(kRenameName, err);
  return processors::ProcessorPtr(new Rename(std::move(cfg), log));
}

processors::RunResult Rename::Run(message::Event* event) {
  std::vector<proto::LogContent>& contents = event->PbLogWrapper->PbLog()->Contents;
  // Entries run one after another on the same contents, so an entry also sees keys that an earlier
  // one has just produced.
  for (const RenameField& f : cfg_.Apply) {
    bool found = false;
    for (proto::LogContent& c : contents) {
      if (c.Key != f.Field) continue;
      c.Key = f.NewField;
      // The scan goes on after a hit, so repeated contents of one key are all renamed.
      found = true;
    }
    if (found || *f.IgnoreMissing) continue;
    if (log_.IsValidToSendAlarm()) {
      log_.AddAlarm(procutil::kParseLogFailedAlarm, "rename failed, field: {} not found in content", f.Field);
    }
    log_.Errorf("check IgnoreMissing fail: field: {} not found in content", f.Field);
    // Stops at the first missing required field: renames already made remain, later entries are
    // not applied, and the event is returned along with the error.
    return {event, procutil::ErrCheckIgnoreMissingFail};
  }
  return {event, {}};
}

std::string Rename::String() const {
  std::string entries;
  // Lists Chosen rather than Apply, so entries overridden by a later one for the same field are
  // shown too.
  for (const RenameField& f : cfg_.Chosen) {
    if (!entries.empty()) entries += ", ";
    fmt::format_to(std::back_inserter(entries), "{{field: [{}], new_field: [{}]}}", f.Field, f.NewField);
  }
  return fmt::format("{}=[{}]", kRenameName, entries);
}

void Register(processors::Registry& registry) {
  // Both names share this factory, so an instance configured as add_fields still calls itself
  // add_kvs in String and in its errors.
  const auto add_kvs = [](const config::C& tree, const processors::Context& ctx) {
    return AddKvs::New(tree, ctx.env, ctx.host, ctx.log);
  };
  registry.Register(kAddKvsName, add_kvs);
  registry.Register(kAddFieldsName, add_kvs);
  registry.Register(kDropFieldsName, [](const config::C& tree, const processors::Context& ctx) {
    return FieldsFilter::New(kDropFieldsName, false, tree, ctx.log);
  });
  registry.Register(kKeepFieldsName, [](const config::C& tree, const processors::Context& ctx) {
    return FieldsFilter::New(kKeepFieldsName, true, tree, ctx.log);
  });
  registry.Register(kRenameName,
                    [](const config::C& tree, const processors::Context& ctx) { return Rename::New(tree, ctx.log); });
}

}  // namespace edit
