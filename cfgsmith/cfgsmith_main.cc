// cfgsmith: turns command-line options into the agent's YAML configuration.
//
// Every option starts empty; every key whose value is empty (an empty text,
// false, zero, an empty list or a section of empty keys) is left out, so
// the agent's own default applies to it. All messages, the success message
// too, go to standard error. Exit status: 0 written (or help shown), 1 a
// check or the write failed, 2 the command line was refused.
//
// The secret key is read from the environment variable CFGSMITH_SECRET_KEY
// and the key id from CFGSMITH_SECRET_ID when the options leave them empty,
// so that a caller need not put them on a command line every local user can
// read.
#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "kit/flags.h"
#include "kit/version.h"
#include "platform/osenv/env.h"

namespace {

// A comma-separated option value kept as a list of texts.
class StringListValue final : public kit::FlagValue {
 public:
  // Joins the items with commas, the inverse of Set.
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += items[i];
    }
    return out;
  }
  // Replaces any earlier list and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty
  // text gives one empty item, not an empty list. Run relies on this to refuse blank identities.
  kit::Error Set(std::string_view text) override {
    items.clear();
    for (;;) {
      size_t comma = text.find(',');
      items.emplace_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      // After a trailing comma the rest is empty, and the next round still adds it as an item.
      text.remove_prefix(comma + 1);
    }
    return {};
  }
  std::vector<std::string> items;
};

// An unsigned decimal integer option.
class UintValue final : public kit::FlagValue {
 public:
  std::string String() const override { return std::to_string(value); }
  // Parses into a local first, so a refused text leaves the old value in place. Signs and spaces
  // are not accepted.
  kit::Error Set(std::string_view text) override {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return kit::Error::New("value out of range");
    // The end check refuses trailing characters: "12x" parses as 12 but stops before the "x".
    if (ec != std::errc() || end != text.data() + text.size()) return kit::Error::New("invalid syntax");
    value = v;
    return {};
  }
  uint64_t value = 0;
};

// One node of the document: a scalar, a mapping or a sequence. Empty nodes
// are dropped when they are added to a mapping.
struct Node {
  // The kind decides which of scalar, map and seq is in use; the others stay empty. A fresh Node
  // is an empty mapping, ready for Add.
  enum class Kind { kScalar, kMap, kSeq };
  Kind kind = Kind::kMap;
  std::string scalar;
  bool text = false;  // a scalar that must read back as a text
  // A vector of pairs, not a std::map, so that keys are written in the order they were added.
  std::vector<std::pair<std::string, Node>> map;
  std::vector<Node> seq;

  // Looks at this node only, not below it. That is enough for mappings built with Add, since an
  // empty child never gets in.
  bool Empty() const {
    switch (kind) {
      case Kind::kScalar:
        return scalar.empty();
      case Kind::kMap:
        return map.empty();
      case Kind::kSeq:
        return seq.empty();
    }
    return true;
  }
  static Node Text(std::string s) {
    Node n;
    n.kind = Kind::kScalar;
    n.scalar = std::move(s);
    n.text = true;
    return n;
  }
  // A boolean: true, or empty.
  static Node Bool(bool b) {
    Node n;
    n.kind = Kind::kScalar;
    if (b) n.scalar = "true";
    return n;
  }
  // A number: its decimal form, or empty for zero.
  template <class T>
  static Node Number(T v) {
    Node n;
    n.kind = Kind::kScalar;
    // A zero stays an empty scalar, so Add drops its key: port 6061 becomes "6061", while 0 leaves
    // the key out.
    if (v != 0) n.scalar = std::to_string(v);
    return n;
  }
  static Node Seq(std::vector<Node> items) {
    Node n;
    n.kind = Kind::kSeq;
    n.seq = std::move(items);
    return n;
  }
  // A list of texts; every element is kept, empty ones too.
  static Node TextSeq(const std::vector<std::string>& items) {
    std::vector<Node> nodes;
    for (const std::string& s : items) nodes.push_back(Text(s));
    return Seq(std::move(nodes));
  }
  // Drops empty values, and this carries upwards when sections are built from the inside out: with
  // no level, no flags and no file limits, "logging" is itself empty and vanishes too. Duplicate
  // keys are not checked for. Returns this node so that calls can be chained.
  Node& Add(std::string key, Node value) {
    if (!value.Empty()) map.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// Whether a plain scalar would read back as something other than a text
// (a number, boolean, null or date in either YAML version).
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  static const std::regex kTyped(
      "^(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(\\.[0-9]|[0-9]).*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<|=)$");
  return std::regex_match(s, kTyped);
}

// Writes a node and all below it, depth first. It does not filter empty nodes, which Add has
// already done, and does not check for errors: the emitter keeps its error state, and Run looks at
// it once at the end.
void Emit(YAML::Emitter& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kScalar:
      // Quotes apply to the next scalar only. A text "123" is written quoted and stays a text,
      // while a Number or Bool node is written plain and reads back typed.
      if (n.text && NeedsQuotes(n.scalar)) out << YAML::DoubleQuoted;
      out << n.scalar;
      return;
    case Node::Kind::kMap:
      out << YAML::BeginMap;
      for (const auto& [k, v] : n.map) {
        out << YAML::Key << k << YAML::Value;
        Emit(out, v);
      }
      out << YAML::EndMap;
      return;
    case Node::Kind::kSeq:
      out << YAML::BeginSeq;
      for (const Node& item : n.seq) Emit(out, item);
      out << YAML::EndSeq;
      return;
  }
}

// One set of credentials with its access point. Run writes it either straight into the "quill"
// section or as an entry of the "credentials" list.
struct Tenant {
  std::string region, endpoint, endpoint_strategy, secret_id, secret_key, role_provider, role_name;
  std::vector<std::string> anonymous_identities;

  // The tenant's keys, added to `into` in their order.
  void AddTo(Node& into) const {
    into.Add("region", Node::Text(region))
        .Add("endpoint", Node::Text(endpoint))
        .Add("endpoint_strategy", Node::Text(endpoint_strategy))
        .Add("secret_id", Node::Text(secret_id))
        .Add("secret_key", Node::Text(secret_key))
        .Add("role_provider", Node::Text(role_provider))
        .Add("role_name", Node::Text(role_name))
        .Add("anonymous_identities", Node::TextSeq(anonymous_identities));
  }
};

// The value of -cpu as a number of processors: a final "%" dropped, white
// space trimmed, a finite decimal number above zero divided by 100 and
// rounded up. Anything else (inf, nan, negative, zero, out of range) is
// refused.
bool ParseCpu(std::string_view text, int64_t* procs) {
  // The sign is taken off before the trimming, so "50 %" is accepted but "50% " is not: its last
  // character is a space, and the "%" left after trimming stops the parse.
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return false;
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  // from_chars takes no leading plus, so one is removed here.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // from_chars also reads "inf" and "nan", which this refuses along with zero and negatives.
  if (!std::isfinite(v) || v <= 0) return false;
  // Rounds up to whole processors: "150%" gives 2, and "50" gives 1 rather than 0, which would
  // drop the key.
  double n = std::ceil(v / 100);
  if (n > static_cast<double>(std::numeric_limits<int32_t>::max())) return false;
  *procs = static_cast<int64_t>(n);
  return true;
}

bool ValidIP(const std::string& ip) {
  // Sixteen bytes hold the larger, IPv6 form; the parsed address itself is not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// Checks every comma-separated piece on its own: 2 to 128 lower-case letters, digits, "_" or "-".
// An empty piece, as after a trailing comma, fails the whole label.
bool ValidLabel(std::string_view label) {
  static const std::regex kPiece("^[a-z0-9_-]{2,128}$");
  for (;;) {
    size_t comma = label.find(',');
    std::string piece(label.substr(0, comma));
    if (!std::regex_match(piece, kPiece)) return false;
    if (comma == std::string_view::npos) return true;
    label.remove_prefix(comma + 1);
  }
}

// Parses the options, checks them, builds the document as a Node tree, and only then opens and
// writes the file, so refused options leave an existing file alone. Returns the exit status. When
// several options are wrong, the first check to fail gives the message.
int Run(const std::vector<std::string>& args) {
  kit::FlagSet fs("cfgsmith");
  // The options are bound by reference because Parse fills them in later; a copy taken here would
  // keep the empty default. The flag set must therefore outlive their use. The defaults named in
  // the help texts are the agent's and are not written out.
  const std::string& filename = fs.String("filename", "", "Output YAML filename.");
  const std::string& kubeconfig = fs.String("kubeconfig", "", "Optional. Kubernetes kubeconfig file path.");
  const std::string& node = fs.String("node", "", "Optional. Kubernetes node name.");
  const std::string& cpu = fs.String("cpu", "", "Optional. Cpu limit used. (default 100%(=1core))");
  const std::string& memory = fs.String("memory", "", "Optional. Memory limit used. (default 1GB)");
  const std::string& log_max_bytes =
      fs.String("log_max_bytes", "", "Optional. Maximum length of a log. (default 512kib)");
  const std::string& multi_collects =
      fs.String("checkpointer_state_multi_collects_type", "",
                "Optional. Whether the same file is allowed to be collected by multiple rules.");
  const bool& http_enable =
      fs.Bool("http_enable", false, "Optional. Whether to enable the local debug interface. (default false)");
  const std::string& http_host =
      fs.String("http_host", "", "Optional. The IP address of the local debug interface. (default localhost)");
  const int64_t& http_port =
      fs.Int("http_port", 0, "Optional. The IP port of the local debug interface. (default 6060)");
  const std::string& compress_type =
      fs.String("compress_type", "", "Optional. Compression type for logs. Supports 'none' and 'lz4'. (default lz4)");
  const std::string& ip_policy = fs.String("ip_policy", "", "Optional. Specify the IP policy. (default \"\")");
  const std::string& ip = fs.String("ip", "", "Optional. Specify the IP address.");
  const std::string& label =
      fs.String("label", "", "Optional. Specify the labels. Supports multiple labels separated by commas.");
  const std::string& level = fs.String("level", "", "Optional. Logging level. (default Info)");
  const bool& to_stdout = fs.Bool("to_stdout", false, "Optional. Log to standard output. (default false)");
  const bool& to_files = fs.Bool("to_files", false, "Optional. Log to files. (default true)");
  // The flag set takes ownership of the value object; the pointer returned is for reading it after
  // Parse.
  const UintValue* rotate =
      fs.Var(std::make_unique<UintValue>(), "files_rotate_every_bytes",
             "Optional. Rotate log files after reaching a certain size in bytes. (default 100MB)");
  const UintValue* keep =
      fs.Var(std::make_unique<UintValue>(), "files_keep_files", "Optional. Number of log files to keep. (default 10)");
  const std::string& region = fs.String("region", "", "Available Nubivo region.");
  const std::string& endpoint = fs.String("endpoint", "", "Available Nubivo access point.");
  const std::string& endpoint_strategy = fs.String("endpoint_strategy", "", "Optional. Endpoint strategy.");
  const std::string& secret_id = fs.String("secret_id", "", "Nubivo Access Key ID.");
  const std::string& secret_key = fs.String("secret_key", "", "Nubivo Secret Access Key.");
  const std::string& role_provider = fs.String("role_provider", "", "Optional. Authentication type.");
  const std::string& role_name = fs.String("role_name", "", "Optional. Role name of AssumeRole.");
  const StringListValue* anonymous = fs.Var(std::make_unique<StringListValue>(), "anonymous_identities",
                                            "Optional. Anonymous identity list separated by commas.");
  const bool& enable_qcm_meta = fs.Bool("enable_qcm_meta", false, "Optional. QcmMeta cache enabled.");
  const bool& version = fs.Bool("version", false, "Print the version and exit.");

  if (kit::Error err = fs.Parse(args); err) return kit::Is(err, kit::ErrHelp) ? 0 : 2;
  // Handled before the checks, so that -version works without any other option.
  if (version) {
    std::cout << kit::VersionText() << '\n';
    return 0;
  }
  // Stands before the fail helper, whose message needs a file name.
  if (filename.empty()) {
    std::cerr << "filename are required.\n";
    return 1;
  }
  auto fail = [&](std::string_view why) {
    std::cerr << "generate " << filename << " fail: " << why << ".\n";
    return 1;
  };

  // Stays 0 when -cpu is not given, which leaves max_procs out of the document.
  int64_t max_procs = 0;
  if (!cpu.empty() && !ParseCpu(cpu, &max_procs)) return fail("cpu is invalid");
  Node providers = Node::Seq({});
  // Either option is enough for a provider entry, and Add leaves out the one not given. With
  // neither, the list stays empty and the whole "autodiscover" section goes.
  if (!kubeconfig.empty() || !node.empty()) {
    Node p;
    p.map.emplace_back("type", Node::Text("kubernetes"));
    p.Add("kube_config", Node::Text(kubeconfig)).Add("node", Node::Text(node));
    providers.seq.push_back(std::move(p));
  }
  if (region.empty() || endpoint.empty()) return fail("region, endpoint are required");

  // The values are matched to the members by position, and nearly all are strings, so a swapped
  // pair would still compile. Keep this order in step with the struct.
  Tenant tenant{region, endpoint, endpoint_strategy, secret_id, secret_key, role_provider, role_name, anonymous->items};
  if (tenant.secret_id.empty()) {
    if (std::optional<std::string> v = osenv::Default().Getenv("CFGSMITH_SECRET_ID")) tenant.secret_id = *v;
  }
  if (tenant.secret_key.empty()) {
    if (std::optional<std::string> v = osenv::Default().Getenv("CFGSMITH_SECRET_KEY")) tenant.secret_key = *v;
  }
  std::vector<Tenant> tenants;
  // Anonymous identities turn the tenant into the single entry of the "credentials" list and
  // override any role_provider given.
  if (!tenant.anonymous_identities.empty()) {
    for (const std::string& id : tenant.anonymous_identities) {
      if (id.empty()) return fail("anonymous_identities cannot be empty");
    }
    tenant.role_provider = "AnonymousProvider";
    tenants.push_back(std::move(tenant));
    // Clears the moved-from tenant, whose strings are otherwise unspecified, so that AddTo below
    // adds none of its keys directly to "quill".
    tenant = Tenant{};
  } else if (tenant.role_provider.empty() && (tenant.secret_id.empty() || tenant.secret_key.empty())) {
    // A role_provider stands in for the key pair. Without one, both halves must have come from the
    // options or the environment.
    return fail("secret_id and secret_key are required");
  }
  if (!compress_type.empty() && compress_type != "none" && compress_type != "lz4") {
    return fail("invalid compress_type: " + compress_type);
  }
  // An address and a label exclude each other, so at most one of the two checks below has work to
  // do.
  if (!ip.empty() && !label.empty()) return fail("cannot configure both ip: " + ip + " and label: " + label);
  if (!ip.empty() && !ValidIP(ip)) return fail("invalid ip: " + ip);
  if (!label.empty() && !ValidLabel(label)) return fail("invalid label: " + label);

  Node quill;
  // Adds the keys of a plain tenant. After the anonymous branch it adds nothing, and the list
  // below carries them instead.
  tenant.AddTo(quill);
  std::vector<Node> credentials;
  for (const Tenant& t : tenants) {
    Node n;
    t.AddTo(n);
    credentials.push_back(std::move(n));
  }
  quill.Add("credentials", Node::Seq(std::move(credentials)))
      .Add("compress_type", Node::Text(compress_type))
      .Add("ip_policy", Node::Text(ip_policy))
      .Add("ip", Node::Text(ip))
      .Add("label", Node::Text(label));
  Node files;
  files.Add("rotateeverybytes", Node::Number(rotate->value)).Add("keepfiles", Node::Number(keep->value));
  Node doc;
  // Add takes its value by copy, so the reference returned by each chained temporary is used up
  // before that temporary ends.
  doc.Add("qcm_meta", Node{}.Add("enable", Node::Bool(enable_qcm_meta)))
      .Add("log_max_bytes", Node::Text(log_max_bytes))
      .Add("max_procs", Node::Number(max_procs))
      .Add("max_mem", Node::Text(memory))
      .Add("checkpointer", Node{}.Add("state_multi_collects_type", Node::Text(multi_collects)))
      .Add("http", Node{}
                       .Add("enable", Node::Bool(http_enable))
                       .Add("host", Node::Text(http_host))
                       .Add("port", Node::Number(http_port)))
      .Add("autodiscover", Node{}.Add("providers", std::move(providers)))
      .Add("output", Node{}.Add("quill", std::move(quill)))
      .Add("logging", Node{}
                          .Add("level", Node::Text(level))
                          .Add("to_stdout", Node::Bool(to_stdout))
                          .Add("to_files", Node::Bool(to_files))
                          .Add("files", std::move(files)));

  YAML::Emitter out;
  out << YAML::Block;
  if (doc.Empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  } else {
    Emit(out, doc);
  }
  // Catches errors from the whole of Emit before the file is touched.
  if (!out.good()) return fail(out.GetLastError());
  std::string text = std::string(out.c_str()) + "\n";

  osenv::Env& env = osenv::Default();
  // The text may contain secret_key, hence a mode that gives access to the owner only.
  auto file = env.NewWritableFile(filename, osenv::WriteMode::kTruncate, 0600);
  if (!file) return fail(file.error().Message());
  kit::Error err = (*file)->Append(text);
  // Closes even after a failed append. The append error is reported first; a failure that shows up
  // only on close still counts as a failed write.
  kit::Error close_err = (*file)->Close();
  if (!err) err = close_err;
  if (err) return fail(err.Message());
  std::cerr << "generate " << filename << " successfully.\n";
  return 0;
}

}  // namespace

// Skips the program name, so Run sees the options alone.
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
