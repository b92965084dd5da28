/*
 * Checks how containers are matched to rules, which metadata they yield, how their paths map to
 * the host, and how sidecar metadata is read from the environment. The first three are tables:
 * each case alters a fresh rule and a copy of one common container, runs a single function and
 * compares the whole result, so a change to that container shifts many expected values. The stdout
 * and sidecar tests stand apart; the sidecar one changes the process environment and builds real
 * reloaders over an in-memory log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "basis/logp/logp.h"
#include "common/config.h"
#include "common/util/paths.h"
#include "reloader/reloader.h"

namespace reloader {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Both helpers dereference the compile result without a check, so the tests must pass valid
// patterns.
std::shared_ptr<regex::Regex> Re(std::string_view p) { return *model::CompileRegex(p); }
model::RegexMap ReMap(const std::map<std::string, std::string>& m) { return *model::CompileRegexMap(m); }

// The common container of the tables. Expected names, paths and metadata repeat these values
// literally, so an edit here needs matching edits in the cases.
model::Container BaseContainer() {
  model::Container c;
  c.ID = "cid";
  c.Container.Name = "web-1";
  c.Container.Image = "img:1";
  c.Container.Labels = {{"app", "web"}};
  c.Container.Envs = {{"ENV", "prod"}, {"POD", "p1"}};
  c.Container.RootFSDir = "/rootfs/cid";
  c.Container.StdoutPath = "/var/lib/c/cid/stdout.log";
  c.Kubernetes.Namespace.Name = "default";
  c.Kubernetes.Workload = {"Deployment", "web"};
  c.Kubernetes.Pod.Name = "web-abc";
  c.Kubernetes.Pod.UID = "uid-1";
  c.Kubernetes.Pod.IP = "10.0.0.5";
  // Two labels are needed: one case matches by the second while the first fails, and another
  // renames one while the other keeps its key.
  c.Kubernetes.Pod.Labels = {{"tier", "front"}, {"team", "a"}};
  c.Kubernetes.Pod.Annotations = {{"note", "x"}};
  return c;
}

class ContainerTest : public ::testing::Test {};

TEST_F(ContainerTest, FilterTable) {
  struct Case {
    const char* what;
    std::function<void(model::Config&)> rule;
    std::function<void(model::Container&)> container;
    const kit::Error* want;  // null: passes
  };
  // A generic lambda, so it fits both the rule and the container hook.
  auto none = [](auto&) {};
  const Case cases[] = {
      {"no filter", none, none, nullptr},
      {"name matches", [](model::Config& r) { r.ContainerRule.HandledContainerNameRegex = Re("web-.*"); }, none,
       nullptr},
      {"name empty", [](model::Config& r) { r.ContainerRule.HandledContainerNameRegex = Re(".*"); },
       [](model::Container& c) { c.Container.Name.clear(); }, &ErrContainerName},
      {"include label matches",
       [](model::Config& r) {
         // The container has app=web, so the one pattern is met.
         r.ContainerRule.HandledIncludeContainerLabelRegex = ReMap({{"app", "web"}});
       },
       none, nullptr},
      {"include label other value",
       [](model::Config& r) {
         r.ContainerRule.HandledIncludeContainerLabelRegex = ReMap({{"app", "web"}});
       },
       [](model::Container& c) { c.Container.Labels["app"] = "db"; }, &ErrIncludeContainerLabel},
      {"include label absent",
       [](model::Config& r) {
         // Here the key itself is missing, not just its value different; both lead to the same
         // error.
         r.ContainerRule.HandledIncludeContainerLabelRegex = ReMap({{"app", "web"}});
       },
       [](model::Container& c) { c.Container.Labels.clear(); }, &ErrIncludeContainerLabel},
      {"include label key without pattern",
       [](model::Config& r) {
         // With a null pattern it is enough that the key is present.
         r.ContainerRule.HandledIncludeContainerLabelRegex = {{"app", nullptr}};
       },
       none, nullptr},
      {"exclude label matches",
       [](model::Config& r) {
         r.ContainerRule.HandledExcludeContainerLabelRegex = ReMap({{"app", "w.*"}});
       },
       none, &ErrExcludeContainerLabel},
      {"include env",
       [](model::Config& r) {
         // The container has ENV=prod, and an include map with no match turns it down.
         r.ContainerRule.HandledIncludeContainerEnvRegex = ReMap({{"ENV", "dev"}});
       },
       none, &ErrIncludeContainerEnv},
      {"exclude env",
       [](model::Config& r) {
         r.ContainerRule.HandledExcludeContainerEnvRegex = ReMap({{"ENV", "prod"}});
       },
       none, &ErrExcludeContainerEnv},
      {"include pod label",
       [](model::Config& r) {
         // tier is "front" and fails "back", but team=a matches, which shows that the include keys
         // are alternatives.
         r.ContainerRule.KubernetesRule.HandledIncludePodLabelRegex = ReMap({{"tier", "back"}, {"team", "a"}});
       },
       none, nullptr},
      {"exclude pod label",
       [](model::Config& r) {
         r.ContainerRule.KubernetesRule.HandledExcludePodLabelRegex = ReMap({{"tier", "front"}});
       },
       none, &ErrExcludePodLabel},
      {"include pod annotation",
       [](model::Config& r) {
         // The annotation is there with the value "x", so the failure comes from the value.
         r.ContainerRule.KubernetesRule.HandledIncludePodAnnotationRegex = ReMap({{"note", "y"}});
       },
       none, &ErrIncludePodAnnotation},
      {"exclude pod annotation",
       [](model::Config& r) {
         r.ContainerRule.KubernetesRule.HandledExcludePodAnnotationRegex = ReMap({{"note", "x"}});
       },
       none, &ErrExcludePodAnnotation},
      {"namespace", [](model::Config& r) { r.ContainerRule.KubernetesRule.HandledNamespaceNameRegex = Re("kube-.*"); },
       none, &ErrNamespaceName},
      {"workload type differs in case only",
       [](model::Config& r) { r.ContainerRule.KubernetesRule.WorkloadType = "deployment"; }, none, nullptr},
      {"workload type differs", [](model::Config& r) { r.ContainerRule.KubernetesRule.WorkloadType = "StatefulSet"; },
       none, &ErrWorkloadType},
      {"workload name", [](model::Config& r) { r.ContainerRule.KubernetesRule.HandledWorkloadNameRegex = Re("api"); },
       none, &ErrWorkloadName},
      {"pod name", [](model::Config& r) { r.ContainerRule.KubernetesRule.HandledPodNameRegex = Re("web-.*"); },
       [](model::Container& c) { c.Kubernetes.Pod.Name.clear(); }, &ErrPodName},
      {"first failing test wins",
       [](model::Config& r) {
         // Both patterns fail for this container. The environment is tested before the pod name,
         // so its error is the one returned.
         r.ContainerRule.KubernetesRule.HandledPodNameRegex = Re("nope");
         r.ContainerRule.HandledIncludeContainerEnvRegex = ReMap({{"ENV", "dev"}});
       },
       none, &ErrIncludeContainerEnv},
  };
  for (const Case& c : cases) {
    model::Config rule;
    c.rule(rule);
    // A fresh container per case keeps one case's changes from reaching the next.
    model::Container container = BaseContainer();
    c.container(container);
    kit::Error got = FilterContainer(rule, container);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.what << ": " << got.Message();
    } else {
      EXPECT_EQ(got, *c.want) << c.what << ": " << got.Message();
    }
  }
}

TEST_F(ContainerTest, MetadataTable) {
  using Map = std::map<std::string, std::string>;
  // The six names expected when nothing is renamed, dropped or empty.
  const Map fixed = {{"__image_name__", "img:1"}, {"__container_name__", "web-1"}, {"__container_ip__", "10.0.0.5"},
                     {"__pod_name__", "web-abc"}, {"__pod_uid__", "uid-1"},        {"__namespace__", "default"}};
  // Copies the fixed names and lays `extra` over them, so a case lists only what it adds.
  auto with = [&](Map extra) {
    Map m = fixed;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  struct Case {
    const char* what;
    std::function<void(model::Config&, common::Autodiscover&)> setup;
    std::function<void(model::Container&)> container;
    Map want;
  };
  // Variadic because `setup` takes two arguments and `container` takes one.
  auto none = [](auto&...) {};
  const Case cases[] = {
      {"fixed names only", none, none, fixed},
      {"env, label and annotation tags",
       [](model::Config& r, common::Autodiscover&) {
         // MISSING is not among the container's variables, so no tag "m" is expected.
         r.ContainerRule.EnvTag = {{"ENV", "env"}, {"MISSING", "m"}};
         r.ContainerRule.KubernetesRule.LabelTag = {{"tier", "tier_tag"}};
         r.ContainerRule.KubernetesRule.AnnotationTag = {{"note", "note_tag"}};
       },
       none, with({{"__tag__env__", "prod"}, {"__tag__tier_tag__", "front"}, {"__tag__note_tag__", "x"}})},
      {"all labels, one renamed",
       [](model::Config& r, common::Autodiscover&) {
         // team keeps its own key, while tier must appear only as "__tag__t__" and no longer as
         // "__tag__tier__".
         r.ContainerRule.KubernetesRule.EnableAllLabelTag = true;
         r.ContainerRule.KubernetesRule.LabelTag = {{"tier", "t"}};
       },
       none, with({{"__tag__team__", "a"}, {"__tag__t__", "front"}})},
      {"agent-wide metadata and a user tag format",
       [](model::Config&, common::Autodiscover& ad) {
         // The variable POD=p1 is renamed to "pod" and then wrapped by the user format below,
         // giving "u_pod_x".
         ad.Metadata.Envs = Map{{"POD", "pod"}};
         ad.Tag = common::Tag{true, "u_", true, "_x"};
       },
       none, with({{"u_pod_x", "p1"}})},
      {"renamed and dropped fixed names",
       [](model::Config& r, common::Autodiscover& ad) {
         ad.Rename.ImageName = "image";
         // The uid is dropped by the agent settings and the namespace by the rule. The rule also
         // lists the pod name, but with false, so it stays.
         ad.Drop = common::Drop{};
         ad.Drop->PodUid = true;
         r.ContainerRule.KubernetesRule.DropFixMeta = {{"__namespace__", true}, {"__pod_name__", false}};
       },
       none,
       Map{{"image", "img:1"},
           {"__container_name__", "web-1"},
           {"__container_ip__", "10.0.0.5"},
           {"__pod_name__", "web-abc"}}},
      {"empty values are left out", none, [](model::Container& c) { c.Kubernetes.Pod.IP.clear(); },
       Map{{"__image_name__", "img:1"},
           {"__container_name__", "web-1"},
           {"__pod_name__", "web-abc"},
           {"__pod_uid__", "uid-1"},
           {"__namespace__", "default"}}},
      {"rewritten metadata", none,
       [](model::Container& c) {
         // The fixed names remain, and the two cluster fields come on top; "host_ip" is expected
         // to hold the pod's address.
         c.Kubernetes.IsRewriteMeta = true;
         c.Kubernetes.ClusterID = "cl-1";
       },
       with({{"cluster_id", "cl-1"}, {"host_ip", "10.0.0.5"}})},
      {"container instance", none,
       [](model::Container& c) {
         c.QXI = true;
         // Of the three names looked for, "__host_ip__" is absent here and so is not expected, and
         // "other" is not copied.
         c.Kubernetes.Pod.Annotations = {{"__pod_ip__", "1.1.1.1"}, {"__cluster_id__", "c9"}, {"other", "o"}};
       },
       with({{"__pod_ip__", "1.1.1.1"}, {"__cluster_id__", "c9"}})},
  };
  for (const Case& c : cases) {
    common::Autodiscover ad;
    model::Config rule;
    c.setup(rule, ad);
    model::Container container = BaseContainer();
    c.container(container);
    // Whole maps are compared, so a surplus entry fails the case as well.
    EXPECT_EQ(GenerateContainerMetadata(rule, container, ad), c.want) << c.what;
  }
}

TEST_F(ContainerTest, PathTable) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    std::vector<model::MountSpec> mounts;
    std::map<std::string, std::string> metadata;
    // Switches the agent to daemonset mode, which is expected to put the host root in front of
    // each path.
    bool daemonset;
    std::vector<std::string> want;  // empty with `refused`
    std::vector<std::string> want_excludes;
    bool refused;
  };
  // The host directory /host/vol is seen at /data inside the container.
  const model::MountSpec data{"/host/vol", "/data"};
  // Most refusals come from a placeholder value. The last case has no placeholder: its ".." parts
  // lead from /host/vol to /etc/passwd, so only the check on the joined path can refuse it.
  const Case cases[] = {
      {"mount and root",
       {"/data/{pod}/*.log"},
       {},
       {data},
       {{"pod", "p1"}},
       false,
       {"/host/vol/p1/*.log", "/rootfs/cid/data/p1/*.log"},
       {},
       false},
      {"no mount", {"/data/{pod}/*.log"}, {}, {}, {{"pod", "p1"}}, false, {"/rootfs/cid/data/p1/*.log"}, {}, false},
      {"mount by pattern",
       {"/d*/x.log"},
       {},
       {data},
       {},
       false,
       {"/host/vol/x.log", "/rootfs/cid/d*/x.log"},
       {},
       false},
      {"mount deeper than the path", {"/data"}, {}, {{"/h", "/data/deep"}}, {}, false, {"/rootfs/cid/data"}, {}, false},
      {"host root prefix",
       {"/data/a.log"},
       {"/data/b.log"},
       {data},
       {},
       true,
       {"/tessera_host/host/vol/a.log", "/tessera_host/rootfs/cid/data/a.log"},
       {"/tessera_host/host/vol/b.log", "/tessera_host/rootfs/cid/data/b.log"},
       false},
      {"every occurrence", {"/logs/{a}/{a}.log"}, {}, {}, {{"a", "x"}}, false, {"/rootfs/cid/logs/x/x.log"}, {}, false},
      {"unused unsafe value is harmless",
       {"/logs/a.log"},
       {},
       {},
       {{"pod", "../.."}},
       false,
       {"/rootfs/cid/logs/a.log"},
       {},
       false},
      {"value with a separator", {"/data/{pod}/*.log"}, {}, {data}, {{"pod", "a/b"}}, false, {}, {}, true},
      {"value climbing out", {"/data/{pod}/passwd"}, {}, {data}, {{"pod", "../../../etc"}}, false, {}, {}, true},
      {"value of dots", {"/data/{pod}/x"}, {}, {}, {{"pod", ".."}}, false, {}, {}, true},
      {"exclude value climbing out", {"/data/a.log"}, {"/{v}/x"}, {}, {{"v", ".."}}, false, {}, {}, true},
      {"path climbing out of the mount", {"/data/../../etc/passwd"}, {}, {data}, {}, false, {}, {}, true},
  };
  for (const Case& c : cases) {
    common::Config agent;
    agent.DaemonsetMode = c.daemonset;
    model::Config rule;
    // The rule has no stream, so the paths go through the mapping and not the stdout branch.
    model::PipelineConfig config(rule);
    config.TargetPaths = c.paths;
    config.TargetExcludePaths = c.excludes;
    config.ContainerMetadata = c.metadata;
    model::Container container = BaseContainer();
    container.Container.Mounts = c.mounts;
    kit::Error err = HandleContainerPaths(config, container, util::ResolveOptionsOf(agent).container_mode);
    if (c.refused) {
      // The error is wrapped with a detailed message, so it is looked for with `kit::Is` and not
      // compared directly.
      EXPECT_TRUE(kit::Is(err, ErrUnsafePathValue)) << c.what << ": " << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    // Order counts: the mount's path comes before the root file system's.
    EXPECT_THAT(config.TargetPaths, ElementsAreArray(c.want)) << c.what;
    EXPECT_THAT(config.TargetExcludePaths, ElementsAreArray(c.want_excludes)) << c.what;
    ASSERT_EQ(config.TargetPathInfos.size(), c.want.size()) << c.what;
    // The last entry is the root file system's, and its `RootFSDir` stays without the host prefix
    // in daemonset mode too.
    EXPECT_EQ(config.TargetPathInfos.back().RootFSDir, "/rootfs/cid") << c.what;
  }
}

TEST_F(ContainerTest, StandardOutputRulesCollectTheStdoutFile) {
  // Docker mode is the second way into container mode, so both settings are run.
  for (bool docker : {false, true}) {
    common::Config agent;
    agent.DockerMode = docker;
    model::Config rule;
    rule.ContainerRule.Stream = "all";
    model::PipelineConfig config(rule);
    // This path must vanish in favor of the stdout file, while the exclude path below must
    // survive.
    config.TargetPaths = {"/ignored/*.log"};
    config.TargetExcludePaths = {"/kept"};
    ASSERT_FALSE(HandleContainerPaths(config, BaseContainer(), util::ResolveOptionsOf(agent).container_mode));
    EXPECT_THAT(config.TargetPaths,
                ElementsAre(docker ? "/tessera_host/var/lib/c/cid/stdout.log" : "/var/lib/c/cid/stdout.log"));
    ASSERT_EQ(config.TargetPathInfos.size(), 1u);
    // The path info holds the bare path in both modes; only `TargetPaths` gets the prefix.
    EXPECT_EQ(config.TargetPathInfos[0].HostPath, "/var/lib/c/cid/stdout.log");
    EXPECT_THAT(config.TargetExcludePaths, ElementsAre("/kept"));
  }
}

TEST_F(ContainerTest, SidecarMetadataFromTheNamedVariables) {
  // Covers blanks around names, an empty name between two bars, a refused name and a variable
  // expected to be unset.
  setenv("TESSERA_ENV_TAGS", " __node_ip__ ||__secret|region | missing", 1);
  setenv("__node_ip__", "192.0.2.1", 1);
  // The variable is set, so its absence from the result can only come from the check on its name.
  setenv("__secret", "s", 1);
  setenv("region", "r1", 1);
  auto sink = std::make_shared<logp::MemorySink>();
  Options o;
  // The real process environment is used, which is why the test sets and unsets actual variables.
  o.Env = &osenv::Default();
  common::Config agent;
  agent.SidecarMode = true;
  o.Settings = &agent;
  o.Root = logp::NewLoggerOver(logp::NewOutputCore(sink, logp::RecordLevel::kInfo));
  auto r = std::move(NewReloader(o)).value();
  EXPECT_EQ(r->SidecarContainerMetadata(),
            (std::map<std::string, std::string>{{"__node_ip__", "192.0.2.1"}, {"region", "r1"}}));
  EXPECT_THAT(sink->Contents(), ::testing::HasSubstr("the name of environment variable: __secret are not allowed"));
  unsetenv("TESSERA_ENV_TAGS");
  // A second reloader is built because the first has already read its metadata. Without the list
  // it must still come up, with empty metadata and a logged error.
  auto r2 = std::move(NewReloader(o)).value();
  EXPECT_TRUE(r2->SidecarContainerMetadata().empty());
  EXPECT_THAT(sink->Contents(),
              ::testing::HasSubstr("the required sidecar environment variables: TESSERA_ENV_TAGS were not found"));
  // Later tests in the same process would otherwise see these variables; the list itself was
  // already unset above.
  for (const char* v : {"__node_ip__", "__secret", "region"}) unsetenv(v);
}

}  // namespace
}  // namespace reloader
