/*
 * Turns an installer command line into one Options record and derives from it the argument and
 * environment lists for the configuration generator and the service. Parse checks the command word
 * first and then registers just the flags that this command takes, so the flag parser itself
 * refuses another command's option as undefined. Values live in the flag set and are copied into
 * the record after parsing, also when parsing failed. For install, the given options that are not
 * the installer's own become Settings, which GeneratorArgs and GeneratorEnv later split into plain
 * values and secrets.
 */
#include "deploy/windows/installer/options.h"

#include <algorithm>
#include <memory>
#include <set>

#include "kit/errors.h"
#include "kit/flags.h"
#include "kit/quote.h"

namespace installer {
namespace {

// The environment variables through which the configuration generator
// takes the secrets.
constexpr std::string_view kGeneratorSecretIdEnv = "CFGSMITH_SECRET_ID";
constexpr std::string_view kGeneratorSecretKeyEnv = "CFGSMITH_SECRET_KEY";

// GeneratorArgs drops these keys from the command line. A key added here also needs its own branch
// in GeneratorEnv, or the generator gets it by neither way.
const std::set<std::string, std::less<>> kSecretSettings = {"secret_id", "secret_key"};

// The installer's own install options; every other option given is
// forwarded to the generator.
const std::set<std::string, std::less<>> kOwnInstallOptions = {"cpu",
                                                               "home",
                                                               "memory",
                                                               "package",
                                                               "version",
                                                               "directly-stop",
                                                               "install-directory",
                                                               "package-url-template",
                                                               "continue-installation",
                                                               "package-public-key"};

// The repeatable --url.
class StringList final : public kit::FlagValue {
 public:
  // Joins the values with commas, "a" and "b" to "a,b"; no values give an empty string.
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
    return out;
  }
  // Each occurrence of the flag appends, so repeated addresses keep their order. The text is
  // stored as given and cannot fail here.
  kit::Error Set(std::string_view text) override {
    items.emplace_back(text);
    return {};
  }
  std::vector<std::string> items;
};

// The flag set of one command, with the value kinds its usage listing
// shows.
class CommandFlags {
 public:
  // The usage callback keeps `this` and a reference to the stream, so the object must stay at its
  // address and `messages` must outlive it.
  CommandFlags(const std::string& command, std::ostream& messages) : fs_(command) {
    fs_.SetOutput(messages);
    fs_.SetUsage([this, &messages] { PrintUsage(messages); });
  }

  // The pointer leads into the flag set's own storage: it is valid as long as this object lives
  // and shows the default until the flags are parsed.
  std::string* Text(const std::string& name, const std::string& def, const std::string& help) {
    kinds_[name] = "string";
    return const_cast<std::string*>(&fs_.String(name, def, help));
  }
  const bool* Switch(const std::string& name, const std::string& help) {
    // An empty kind makes the usage listing print no value word after a switch.
    kinds_[name] = "";
    return &fs_.Bool(name, false, help);
  }
  // The number is not handed back: Parse later reads it as text through Visit. Registering it as a
  // number makes the parser refuse a malformed one.
  void Uint(const std::string& name, const std::string& help) {
    kinds_[name] = "uint";
    (void)fs_.Uint(name, 0, help);
  }
  void Int(const std::string& name, const std::string& help) {
    kinds_[name] = "int";
    (void)fs_.Int(name, 0, help);
  }
  // The flag set owns the list; the returned pointer is for reading the items after parsing.
  StringList* List(const std::string& name, const std::string& help) {
    kinds_[name] = "value";
    return fs_.Var(std::make_unique<StringList>(), name, help);
  }
  kit::FlagSet& set() { return fs_; }

 private:
  void PrintUsage(std::ostream& out) const {
    out << "Usage of " << fs_.name() << ":\n";
    fs_.VisitAll([&](const kit::Flag& f) {
      // at() throws for an unknown name, so each registering method above must also fill kinds_.
      const std::string& kind = kinds_.at(f.name);
      out << "  -" << f.name << (kind.empty() ? "" : " " + kind) << "\n    \t" << f.usage;
      // Empty, "0" and "false" are the plain zero defaults and go unmentioned; "200%" is printed
      // as (default "200%").
      if (!f.def_value.empty() && f.def_value != "0" && f.def_value != "false") {
        out << " (default " << kit::Quote(f.def_value) << ")";
      }
      out << "\n";
    });
  }

  kit::FlagSet fs_;
  std::map<std::string, std::string> kinds_;
};

// The match is exact, case included: "Install" is not a command.
bool IsCommand(std::string_view word) {
  return word == "install" || word == "uninstall" || word == "upgrade" || word == "run-upgrade";
}

}  // namespace

std::vector<std::string> InstallOptions::GeneratorArgs(const std::string& filename) const {
  std::map<std::string, std::string> all;
  for (const auto& [k, v] : Settings) {
    if (!kSecretSettings.contains(k)) all[k] = v;
  }
  // Set after the copy, so these three win over forwarded settings of the same name: with cpu "1%"
  // in Settings and CPU "200%", the result holds "-cpu=200%".
  all["cpu"] = CPU;
  all["memory"] = Memory;
  all["filename"] = filename;
  std::vector<std::string> args;
  // Name and value share one argument, so an empty value or one that starts with a dash stays tied
  // to its name, as in "-http_port=-1".
  for (const auto& [k, v] : all) args.push_back("-" + k + "=" + v);
  return args;
}

// A secret that was not given yields no entry, while one given as empty yields "NAME=".
std::vector<std::string> InstallOptions::GeneratorEnv() const {
  std::vector<std::string> env;
  if (auto it = Settings.find("secret_id"); it != Settings.end()) {
    env.push_back(std::string(kGeneratorSecretIdEnv) + "=" + it->second);
  }
  if (auto it = Settings.find("secret_key"); it != Settings.end()) {
    env.push_back(std::string(kGeneratorSecretKeyEnv) + "=" + it->second);
  }
  return env;
}

// Flag and value are separate elements, so a Home with spaces needs no quoting here. The fixed
// part has eight elements, and the template and the key add two each.
std::vector<std::string> InstallOptions::ServiceArgs() const {
  std::vector<std::string> args = {"--home", Home, "-c",       Home + "/config/tessera.yml",
                                   "--cpu",  CPU,  "--memory", Memory};
  if (!URLTemplate.empty()) {
    args.push_back("--package-url-template");
    args.push_back(URLTemplate);
  }
  if (!PublicKey.empty()) {
    args.push_back("--package-public-key");
    args.push_back(PublicKey);
  }
  return args;
}

Parsed Parse(const std::vector<std::string>& args, std::ostream& messages) {
  Parsed p;
  Options& o = p.options;
  if (args.empty()) {
    p.error = kit::Error::New(std::string(kUsage));
    return p;
  }
  o.Command = args[0];
  // Checked before any flag is parsed: a leading "--help" is therefore an unknown command, not a
  // help request.
  if (!IsCommand(o.Command)) {
    p.error = kit::Errorf("unknown installer command {}", kit::Quote(o.Command));
    return p;
  }
  const bool install = o.Command == "install";
  const bool run_upgrade = o.Command == "run-upgrade";
  const bool takes_package = o.Command != "uninstall";
  CommandFlags f(o.Command, messages);
  std::string* directory = f.Text("install-directory", "", "Program directory (defaults to ProgramFiles/Tessera).");
  std::string* home = f.Text("home", "", "Data directory (defaults to ProgramData/Tessera).");
  // Pointers of options that the command does not take stay null, and `fill` leaves their fields
  // at the record's defaults.
  std::string *payload = nullptr, *version = nullptr, *public_key = nullptr;
  if (takes_package) {
    payload = f.Text("package", "", "Extracted ZIP directory; defaults to the installer directory.");
    version = f.Text("version", "", "Target version; required for a remote upgrade.");
    public_key = f.Text("package-public-key", "",
                        "PEM public key that must have signed the package's SHA256SUMS (SHA256SUMS.sig).");
  }
  std::string *cpu = nullptr, *memory = nullptr, *url_template = nullptr, *worker = nullptr, *operation = nullptr;
  const bool *cont = nullptr, *directly_stop = nullptr;
  StringList* urls = nullptr;
  if (install) {
    cpu = f.Text("cpu", "200%", "Service CPU quota.");
    memory = f.Text("memory", "2G", "Service memory quota.");
    url_template = f.Text("package-url-template", "", "Optional HTTPS upgrade URL containing {version}.");
    cont = f.Switch("continue-installation", "Regenerate configuration for an existing installation.");
    directly_stop = f.Switch("directly-stop", "Stop the existing service before installation.");
    // The results of these registrations are dropped on purpose: Visit collects the given ones
    // below. Even log_max_bytes is plain text here, so its form is not checked.
    for (const char* name : {"region", "endpoint", "secret_id", "secret_key", "role_provider", "role_name",
                             "anonymous_identities", "endpoint_strategy", "ip_policy", "ip", "label", "compress_type",
                             "log_max_bytes", "checkpointer_state_multi_collects_type", "level", "http_host"}) {
      f.Text(name, "", std::string("Forward to cfgsmith: ") + name);
    }
    for (const char* name : {"to_stdout", "to_files", "http_enable", "enable_qcm_meta"}) {
      f.Switch(name, std::string("Forward to cfgsmith: ") + name);
    }
    for (const char* name : {"files_rotate_every_bytes", "files_keep_files"}) {
      f.Uint(name, std::string("Forward to cfgsmith: ") + name);
    }
    f.Int("http_port", "Forward to cfgsmith: http_port");
  }
  if (run_upgrade) {
    worker = f.Text("worker-service", "", "Internal SCM upgrade worker name.");
    urls = f.List("url", "Package HTTPS URL; repeat for fallback addresses.");
    operation = f.Text("operation-path", "", "Existing daemon version-change result path.");
    // No default, unlike install: an omitted quota stays empty and is refused at the end.
    cpu = f.Text("cpu", "", "Existing service CPU quota.");
    memory = f.Text("memory", "", "Existing service memory quota.");
  }
  // args[0] is the command word, so the flags start at the second element.
  kit::Error err = f.set().Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  auto fill = [&] {
    o.Install.Directory = *directory;
    o.Install.Home = *home;
    if (payload != nullptr) o.Install.Payload = *payload;
    if (version != nullptr) o.Version = *version;
    if (public_key != nullptr) o.Install.PublicKey = *public_key;
    if (cpu != nullptr) o.Install.CPU = *cpu;
    if (memory != nullptr) o.Install.Memory = *memory;
    if (url_template != nullptr) o.Install.URLTemplate = *url_template;
    if (cont != nullptr) o.Install.Continue = *cont;
    if (directly_stop != nullptr) o.Install.DirectlyStop = *directly_stop;
    if (worker != nullptr) o.WorkerService = *worker;
    if (operation != nullptr) o.Operation = *operation;
  };
  // Runs before the error check, so that a failed parse also returns what was read up to the
  // failure, with defaults for the rest.
  fill();
  if (err) {
    p.error = err;
    return p;
  }
  // A switch takes no separate value: in "--continue-installation false" the word "false" is left
  // over and ends up here.
  if (!f.set().Args().empty()) {
    p.error = kit::Error::New("unexpected positional arguments");
    return p;
  }
  if (urls != nullptr) o.URLs = urls->items;
  if (install) {
    // Visit reaches the flags that were given, not those left at their defaults, so the generator
    // keeps its own defaults for the others.
    f.set().Visit([&](const kit::Flag& flag) {
      if (!kOwnInstallOptions.contains(flag.name)) o.Install.Settings[flag.name] = flag.value->String();
    });
    // An option given as empty, such as "--endpoint=", counts as not given.
    auto given = [&](const char* key) {
      auto it = o.Install.Settings.find(key);
      return it != o.Install.Settings.end() && !it->second.empty();
    };
    if (!given("region") || !given("endpoint")) {
      p.error = kit::Error::New("--region and --endpoint are required");
      return p;
    }
  }
  // Comparing the two empty() results refuses both bad cases: true == true when neither source is
  // given, false == false when both are.
  if (run_upgrade &&
      (o.Install.CPU.empty() || o.Install.Memory.empty() || o.URLs.empty() == o.Install.Payload.empty())) {
    p.error = kit::Error::New("upgrade worker requires service quotas and exactly one package source");
    return p;
  }
  return p;
}

}  // namespace installer
