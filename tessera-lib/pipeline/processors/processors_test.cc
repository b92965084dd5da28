/*
 * Drives chain building, condition wrapping, both halves of the registry and the global chain with
 * small fake processors whose outcome is fixed in advance. The fixture enters their factories into
 * a registry of its own; a test then turns YAML texts into trees, builds a chain with New, runs it
 * on an event and checks the returned result, the event's contents, the chain's text or the run
 * counts in Calls. Those counts are shared by the whole program and have to be cleared between
 * tests. The last test works on a GlobalChain from several threads and swaps the processors in its
 * list between the steps.
 */
#include "pipeline/processors/processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "kit/context.h"
#include "kit/fatal.h"
#include "kit/tasks.h"
#include "pipeline/conditions/testing_test_util.h"
#include "pipeline/processors/condition_processor.h"
#include "pipeline/processors/registry.h"
#include "pipeline/processors/yaml_processors.h"
#include "testsupport/vars_env.h"

namespace processors {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

// Run counts by key: SetField counts under "set:" plus its field, Fixed under its id. The map has
// no lock, so processors that count here must not run on two threads at once. Reading a key that
// was never counted inserts 0, which lets a test expect 0 for a processor that did not run.
std::map<std::string, int>& Calls() {
  static std::map<std::string, int> calls;
  return calls;
}

// Adds the content field=value, read from its tree as the processors do.
class SetField final : public Processor, public Number {
 public:
  SetField(std::string field, std::string value) : field_(std::move(field)), value_(std::move(value)) {}
  RunResult Run(message::Event* e) override {
    ++Calls()["set:" + field_];
    // Appends without looking for an existing key, so a field set twice ends up in the contents
    // twice.
    e->PbLogWrapper->PbLog()->Contents.push_back({field_, value_});
    return {e, {}};
  }
  std::string String() const override { return "set(" + field_ + "=" + value_ + ")"; }
  // The share of one processor in the chain's Num. Fixed does not implement Number and therefore
  // adds nothing to the sum.
  int Num() const override { return 1; }

 private:
  std::string field_, value_;
};

// Answers a fixed outcome and counts its calls under its id.
class Fixed final : public Processor {
 public:
  enum Kind { kPass, kDrop, kFail };
  Fixed(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  RunResult Run(message::Event* e) override {
    ++Calls()[id_];
    // A drop is a result with neither event nor error. A failure differs from it in both: it
    // returns the event together with the error.
    if (kind_ == kDrop) return {};
    if (kind_ == kFail) return {e, kit::Error::New("boom " + id_)};
    return {e, {}};
  }
  std::string String() const override { return id_; }

 private:
  Kind kind_;
  std::string id_;
};

// An id that cannot be read fails the build with the reader's error, before any processor exists.
kit::Result<ProcessorPtr> MakeFixed(Fixed::Kind kind, const config::C& tree) {
  auto id = tree.String("id", -1);
  if (!id) return id.error();
  return ProcessorPtr(std::make_unique<Fixed>(kind, *id));
}

// Each name can be entered once per registry, so a second call on the same registry would run into
// the fatal stop.
void RegisterTestProcessors(Registry& registry) {
  registry.Register("t_set", [](const config::C& tree, const Context&) -> kit::Result<ProcessorPtr> {
    auto field = tree.String("field", -1);
    if (!field) return field.error();
    auto value = tree.String("value", -1);
    if (!value) return value.error();
    return ProcessorPtr(std::make_unique<SetField>(*field, *value));
  });
  registry.Register("t_pass", [](const config::C& t, const Context&) { return MakeFixed(Fixed::kPass, t); });
  registry.Register("t_drop", [](const config::C& t, const Context&) { return MakeFixed(Fixed::kDrop, t); });
  registry.Register("t_fail", [](const config::C& t, const Context&) { return MakeFixed(Fixed::kFail, t); });
  // Fails whatever its tree holds, so that a test can follow a factory's own error up through the
  // chain build.
  registry.Register("t_bad", [](const config::C&, const Context&) -> kit::Result<ProcessorPtr> {
    return kit::Error::New("bad settings");
  });
  // Counts its builds in the chain build's share: the id of the processor
  // is the number of chains of that build made before it.
  registry.Register("t_shared", [](const config::C& tree, const Context& ctx) -> kit::Result<ProcessorPtr> {
    model::ChainShare* share = ctx.share;
    // Without a share in the context there is nothing to count in, and the processor takes the id
    // of its tree instead.
    if (share == nullptr) return MakeFixed(Fixed::kPass, tree);
    struct Builds {
      // The share hands the object out as const, so the counter has to be mutable to be raised
      // through that pointer.
      mutable std::atomic<int> n{0};
    };
    // The first build on a share creates the counter under this key; later builds on the same
    // share get that same object back, which is what makes their numbers go on.
    auto builds = share->Get<Builds>(
        "builds", [] { return kit::Result<std::shared_ptr<const Builds>>(std::make_shared<const Builds>()); });
    if (!builds) return builds.error();
    // The postfix increment yields the count before this build: the first processor is "build0",
    // the next one "build1".
    return ProcessorPtr(std::make_unique<Fixed>(Fixed::kPass, "build" + std::to_string((*builds)->n++)));
  });
}

// One tree for each text, in the order given, which becomes the order of the chain.
std::vector<std::shared_ptr<config::C>> Trees(const std::vector<std::string>& yamls) {
  std::vector<std::shared_ptr<config::C>> out;
  for (const auto& y : yamls) {
    auto t = config::NewConfigFrom(y);
    EXPECT_TRUE(t.ok()) << y;
    out.push_back(*t);
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so every test starts with an empty registry
// and SetUp can register the same names again without a conflict.
class ProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestProcessors(registry_);
    // The counts are static and outlive the fixture; without this a test would see the runs of the
    // tests before it.
    Calls().clear();
  }
  kit::Result<std::unique_ptr<Processors>> Build(const std::vector<std::string>& yamls) {
    // Only the registry is set in the context. The share stays null, so t_shared built this way
    // falls back to the id in its tree.
    return New(Trees(yamls), {.registry = &registry_});
  }

  // The test processors, filled by SetUp.
  Registry registry_;
};

// Puts a processor with a changing outcome between two that pass. In the drop row p1 and p2 run
// once each, the result has no event and an empty error text, and p3 stays at 0.
TEST_F(ProcessorsTest, ChainEndsAtDropAndAtError) {
  struct Case {
    std::string second;
    bool want_event;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"t_pass: {id: p2}", true, ""},
      {"t_drop: {id: p2}", false, ""},
      {"t_fail: {id: p2}", true, "boom p2"},
  };
  for (const auto& c : cases) {
    // The rows reuse the same ids; without clearing, p1 would stand at 2 in the second row.
    Calls().clear();
    auto chain = Build({"t_pass: {id: p1}", c.second, "t_pass: {id: p3}"});
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    message::Event ev = MakeEvent({});
    RunResult r = (*chain)->Run(&ev);
    EXPECT_EQ(r.Event != nullptr, c.want_event) << c.second;
    if (c.want_event) {
      // Compares addresses: the chain must hand back the very event it was given, not a copy.
      EXPECT_EQ(r.Event, &ev);
    }
    EXPECT_EQ(r.Err.Message(), c.want_err) << c.second;
    EXPECT_EQ(Calls()["p1"], 1);
    EXPECT_EQ(Calls()["p2"], 1);
    EXPECT_EQ(Calls()["p3"], c.second.starts_with("t_pass") ? 1 : 0) << c.second;
  }
}

// A condition is evaluated when the chain reaches its processor, not when the run starts. The
// event arrives without a, the first processor sets it to "1", so the condition a = 1 holds and b
// is added, while a = 2 fails and c is left out. The text "1" matches the number 1 in the
// condition.
TEST_F(ProcessorsTest, LaterProcessorsSeeEarlierEdits) {
  auto chain = Build({
      "t_set: {field: a, value: '1'}",
      "t_set: {field: b, value: x, when: {equals: {a: 1}}}",
      "t_set: {field: c, value: y, when: {equals: {a: 2}}}",
  });
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  message::Event ev = MakeEvent({{"m", "line"}});
  RunResult r = (*chain)->Run(&ev);
  ASSERT_EQ(r.Event, &ev);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Contents(ev), (Record{{"m", "line"}, {"a", "1"}, {"b", "x"}}));
}

TEST_F(ProcessorsTest, BuildErrors) {
  // The first message lists the keys sorted: the text names t_set before t_drop, yet the message
  // reads (t_drop,t_set). In the second row a valid processor stands before the empty tree, so one
  // bad entry is enough to refuse the whole chain. The condition rows show how each layer puts its
  // own prefix before the cause.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"{t_set: {field: a, value: b}, t_drop: {id: d}}"},
       "new processors fail: processor must have exactly one action, but found 2 actions: (t_drop,t_set)"},
      {{"t_pass: {id: ok}", "{}"},
       "new processors fail: processor must have exactly one action, but found 0 actions: ()"},
      {{"nope: {}"}, "new processors fail: processor 'nope' unregistered"},
      {{"t_bad: {}"}, "new processors fail: bad settings"},
      {{"t_pass: {id: x, when: {foo: 1}}"},
       "new processors fail: new condition processor fail: create condition fail: condition config is invalid"},
      {{"t_pass: {id: x, when: {range: {v.between: 1}}}"},
       "new processors fail: new condition processor fail: create condition fail: unexpected range operator between"},
  };
  for (const auto& [yamls, want] : cases) {
    auto chain = Build(yamls);
    ASSERT_FALSE(chain.ok()) << want;
    EXPECT_EQ(chain.error().Message(), want);
  }
  // A processor entry that is not a map, and a when section that is not a
  // map, fail with the configuration reader's own error.
  for (const char* y : {"t_pass: 1", "t_pass: {id: x, when: 5}", "t_pass: {id: x, when: {equals: 5}}"}) {
    auto chain = Build({y});
    ASSERT_FALSE(chain.ok()) << y;
    // Only the prefix is compared, as the rest of the message is worded by the configuration
    // reader.
    EXPECT_TRUE(chain.error().Message().starts_with("new processors fail: ")) << chain.error().Message();
  }
  // A chain handed no registry knows no name, and a registry knows only what
  // was entered into it.
  const Registry empty;
  // The cast gives both elements of the braced list one type; a bare nullptr beside &empty would
  // leave the loop without a type to deduce.
  for (const Registry* registry : {static_cast<const Registry*>(nullptr), &empty}) {
    auto chain = New(Trees({"t_pass: {id: x}"}), {.registry = registry});
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().Message(), "new processors fail: processor 't_pass' unregistered");
  }
}

// The chain's text shows which processors were wrapped: a wrapped one prints as "processor=...,
// condition=...", a bare one as its id alone.
TEST_F(ProcessorsTest, WhenWrapping) {
  auto chain = Build({"t_pass: {id: guarded, when: {contains: {m: err}}}", "t_pass: {id: plain}",
                      "t_pass: {id: empty_map, when: {}}", "t_pass: {id: empty_value, when: }"});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  EXPECT_EQ((*chain)->String(), "processor=guarded, condition=contains: map[m:err], plain, empty_map, empty_value");
  EXPECT_NE(dynamic_cast<ConditionProcessor*>((*chain)->ProcessorList[0].get()), nullptr);
  // An empty map and a value left out both count as no condition, so entries 1 to 3 must be the
  // factory's own processors.
  for (size_t i = 1; i < 4; ++i)
    EXPECT_EQ(dynamic_cast<ConditionProcessor*>((*chain)->ProcessorList[i].get()), nullptr);

  // Only "an error" contains err, so the two runs take guarded from 0 to 1 and plain from 0 to 2.
  message::Event info = MakeEvent({{"m", "all fine"}});
  message::Event error = MakeEvent({{"m", "an error"}});
  EXPECT_EQ((*chain)->Run(&info).Event, &info);  // skipped, and passed on untouched
  EXPECT_EQ(Calls()["guarded"], 0);
  EXPECT_EQ(Calls()["plain"], 1);
  EXPECT_EQ((*chain)->Run(&error).Event, &error);
  EXPECT_EQ(Calls()["guarded"], 1);
  EXPECT_EQ(Calls()["plain"], 2);
}

// A factory gets the share of the build the chain comes from in its
// context, and is wrapped in its condition as any other.
TEST_F(ProcessorsTest, SharedFactoriesGetTheChainBuildsShare) {
  const auto trees = Trees({"t_shared: {id: alone, when: {contains: {m: err}}}", "t_pass: {id: plain}"});
  model::ChainShare one, other;
  // The order of these builds matters. The first two use one share and get numbers 0 and 1, the
  // third has a share of its own and starts again at 0, and the last has none and takes the id
  // "alone". All four read the same trees, so a build must leave its trees usable.
  auto first = New(trees, {.share = &one, .registry = &registry_});
  auto second = New(trees, {.share = &one, .registry = &registry_});
  auto apart = New(trees, {.share = &other, .registry = &registry_});
  auto without = New(trees, {.registry = &registry_});
  for (auto* chain : {&first, &second, &apart, &without}) ASSERT_TRUE(chain->ok()) << chain->error().Message();
  EXPECT_EQ((*first)->String(), "processor=build0, condition=contains: map[m:err], plain");
  EXPECT_EQ((*second)->String(), "processor=build1, condition=contains: map[m:err], plain");
  EXPECT_EQ((*apart)->String(), "processor=build0, condition=contains: map[m:err], plain");
  EXPECT_EQ((*without)->String(), "processor=alone, condition=contains: map[m:err], plain");
}

// With a null configuration the processor comes back unwrapped; a wrapper would show up in the
// text as "processor=x, condition=...".
TEST_F(ProcessorsTest, ConditionProcessorWithoutConfigIsTheProcessor) {
  auto p = NewConditionProcessor(nullptr, std::make_unique<Fixed>(Fixed::kPass, "x"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->String(), "x");
}

// Rule texts reach the tree with every "$" doubled, for exactly one
// reading: the processor and its condition see the rule's literal text.
TEST_F(ProcessorsTest, RuleTextIsReadOnce) {
  // The last argument 0 keeps a HOME that is already set. The call only makes sure that one
  // exists, so that getenv below does not return null.
  ASSERT_EQ(setenv("HOME", "/root", 0), 0);
  // One reading turns "$${HOME}" into the literal "${HOME}" and "$$5" into "$5". A second reading
  // would put the variable's value in place of the former.
  auto chain = Build({R"(t_set: {field: home, value: "$${HOME} costs $$5", when: {equals: {tag: "$${HOME}"}}})"});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  message::Event literal = MakeEvent({{"tag", "${HOME}"}});
  // The counterexample: if the condition had been expanded, it would match this event instead of
  // the literal one, and a second content would be added here.
  message::Event expanded = MakeEvent({{"tag", getenv("HOME")}});
  (*chain)->Run(&literal);
  (*chain)->Run(&expanded);
  EXPECT_EQ(Contents(literal), (Record{{"tag", "${HOME}"}, {"home", "${HOME} costs $5"}}));
  EXPECT_EQ(Contents(expanded).size(), 1u);
}

TEST_F(ProcessorsTest, EmptyListGivesNoChain) {
  auto chain = Build({});
  ASSERT_TRUE(chain.ok());
  // Success with a null pointer, so a caller has to check for null as well as for an error before
  // running the chain.
  EXPECT_EQ(*chain, nullptr);
  EXPECT_EQ(Num(chain->get()), 0);
}

// Three processors but a sum of 2, since t_pass does not implement Number.
TEST_F(ProcessorsTest, NumCountsProcessorsThatAddFields) {
  auto chain = Build({"t_set: {field: a, value: b}", "t_pass: {id: x}", "t_set: {field: c, value: d}"});
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ((*chain)->Num(), 2);
}

TEST_F(ProcessorsTest, DuplicateRegistrationIsAFatalStop) {
  std::vector<std::string> stops;
  // The recorder returns instead of ending the process, so the test can look at the registry after
  // a conflict. It holds a reference to stops, which is declared first and so outlives the
  // registry.
  Registry registry([&](std::string_view m) { stops.emplace_back(m); });
  RegisterTestProcessors(registry);
  // This factory can only fail, so the successful build at the end proves that it did not replace
  // the first one.
  registry.Register("t_pass", [](const config::C&, const Context&) -> kit::Result<ProcessorPtr> {
    return kit::Error::New("the second factory");
  });
  // The first registration of this name is silent and only the second one below is recorded.
  // Neither factory is called.
  registry.RegisterMetric("t_metric_dup", [](const config::C&, const Context&) -> kit::Result<MetricProcessorPtr> {
    return kit::Error::New("unused");
  });
  registry.RegisterMetric("t_metric_dup", [](const config::C&, const Context&) -> kit::Result<MetricProcessorPtr> {
    return kit::Error::New("unused");
  });
  EXPECT_EQ(stops, (std::vector<std::string>{"processor 't_pass' already registered",
                                             "processor 't_metric_dup' already registered"}));
  // The first registration stays.
  auto chain = New(Trees({"t_pass: {id: kept}"}), {.registry = &registry});
  EXPECT_TRUE(chain.ok());
}

TEST_F(ProcessorsTest, DuplicateRegistrationEndsTheProcessByDefault) {
  // EXPECT_EXIT runs the statement in a child process and matches the text against its standard
  // error. The null factory does no harm, because the name conflict is found before anything could
  // call it.
  EXPECT_EXIT(registry_.Register("t_pass", nullptr), ::testing::ExitedWithCode(2),
              "processor 't_pass' already registered");
}

// Appends a label to every series.
class AddLabel final : public MetricProcessor {
 public:
  explicit AddLabel(prompbmarshal::Label l) : label_(std::move(l)) {}
  MetricRunResult Run(prompbmarshal::WriteRequest* req) override {
    // Edits the request in place and appends at the end, without sorting the labels or looking for
    // one of the same name.
    for (auto& ts : req->Timeseries) ts.Labels.push_back(label_);
    return {req, {}};
  }
  std::string String() const override { return "add_label"; }

 private:
  prompbmarshal::Label label_;
};

TEST_F(ProcessorsTest, MetricRegistry) {
  registry_.RegisterMetric("t_add_label", [](const config::C& tree, const Context&) -> kit::Result<MetricProcessorPtr> {
    auto name = tree.String("name", -1);
    if (!name) return name.error();
    auto value = tree.String("value", -1);
    if (!value) return value.error();
    return MetricProcessorPtr(std::make_unique<AddLabel>(prompbmarshal::Label{*name, *value}));
  });
  // The when section is there on purpose: a record processor with it would be wrapped, a metric
  // processor must come back bare.
  auto tree = config::NewConfigFrom("{name: host, value: h1, when: {equals: {a: 1}}}");
  ASSERT_TRUE(tree.ok());
  testsupport::VarsEnv env;
  auto p = registry_.LoadMetric("t_add_label", **tree, {.env = &env});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->String(), "add_label");  // metric processors are not wrapped
  prompbmarshal::WriteRequest req;
  req.Timeseries.push_back({{{"__name__", "up"}}, {{1.0, 1000}}});
  MetricRunResult r = (*p)->Run(&req);
  ASSERT_EQ(r.Request, &req);
  EXPECT_EQ(req.Timeseries[0].Labels, (std::vector<prompbmarshal::Label>{{"__name__", "up"}, {"host", "h1"}}));
  req.Reset();
  EXPECT_TRUE(req.Timeseries.empty());
  // Metric lookups report an unknown name in the same words as record lookups.
  EXPECT_EQ(registry_.LoadMetric("t_none", **tree, {.env = &env}).error().Message(), "processor 't_none' unregistered");
}

// A processor that notices when two runs overlap.
class Exclusive final : public Processor {
 public:
  explicit Exclusive(std::atomic<int>* overlaps) : overlaps_(overlaps) {}
  RunResult Run(message::Event* e) override {
    // fetch_add returns the value from before the addition, so anything but 0 means that another
    // run is already inside.
    if (inside_.fetch_add(1) != 0) overlaps_->fetch_add(1);
    ++runs_;  // unsynchronised on purpose: the mutex must make it safe
    inside_.fetch_sub(1);
    return {e, {}};
  }
  std::string String() const override { return "exclusive"; }
  // Public so that the test can compare it with the number of runs. Increments lost to overlapping
  // runs would leave it too low.
  int runs_ = 0;

 private:
  std::atomic<int> inside_{0};
  // Owned by the test, and must outlive the processor.
  std::atomic<int>* overlaps_;
};

// A processor whose run waits until the pipeline stops.
class WaitsForStop final : public Processor {
 public:
  RunResult Run(message::Event* e) override {
    // Announces the run before it blocks, so that the test closes the chain only once the run is
    // inside it.
    entered_.Send(kit::Unit{});
    stop_.ctx.Done().Recv();
    return {e, {}};
  }
  std::string String() const override { return "waits_for_stop"; }
  // Comes from another thread than the blocked Run; cancelling the context is what lets that run
  // go on.
  void Stop() override { stop_.cancel(); }

  kit::Chan<kit::Unit> entered_ = kit::MakeChan<kit::Unit>(1);

 private:
  kit::CancelableContext stop_ = kit::WithCancel(kit::Background());
};

// The global chain: none for an empty list, unchanged by a failed build,
// and every run serialised.
TEST_F(ProcessorsTest, GlobalChain) {
  GlobalChain global;
  // Init returns an error that converts to false on success, hence ASSERT_FALSE for a build that
  // works.
  ASSERT_FALSE(global.Init({}, {}));
  EXPECT_EQ(global.Chain(), nullptr);
  EXPECT_EQ(global.Num(), 0);
  message::Event ev = MakeEvent({{"m", "x"}});
  // Without a chain the event passes through unchanged and without an error.
  RunResult r = global.Run(&ev);
  EXPECT_EQ(r.Event, &ev);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Contents(ev), (Record{{"m", "x"}}));

  ASSERT_FALSE(global.Init(Trees({"t_set: {field: g, value: '1'}"}), {.registry = &registry_}));
  std::shared_ptr<Processors> built = global.Chain();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(global.Num(), 1);
  // A failed build must leave the earlier chain in place: Chain still returns the same pointer,
  // and the run below still adds g.
  kit::Error err = global.Init(Trees({"nope: {}"}), {.registry = &registry_});
  EXPECT_EQ(err.Message(), "new processors fail: processor 'nope' unregistered");
  EXPECT_EQ(global.Chain(), built);
  r = global.Run(&ev);
  EXPECT_EQ(Contents(ev), (Record{{"m", "x"}, {"g", "1"}}));

  std::atomic<int> overlaps{0};
  // The chain owns the processor from AddProcessor on. The raw pointer is kept to read runs_ and
  // is valid only until the list is cleared again further down.
  auto* exclusive = new Exclusive(&overlaps);
  // built is the chain that global runs, so editing its list changes what global.Run does. The
  // list has no lock, so it is changed only while no run is under way.
  built->ProcessorList.clear();
  built->AddProcessor(ProcessorPtr(exclusive));
  constexpr int kThreads = 4, kRuns = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&global] {
      // Each thread has its own event, so the chain is the only thing the threads share.
      message::Event e = MakeEvent({});
      for (int i = 0; i < kRuns; ++i) global.Run(&e);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 4 threads with 2000 runs each must give exactly 8000. Reading the plain int is fine here
  // because all threads have been joined.
  EXPECT_EQ(exclusive->runs_, kThreads * kRuns);
  global.Close();
  EXPECT_EQ(global.Chain(), built);  // still usable after closing

  // Closing stops the chain without its mutex, which a waiting run holds.
  auto* waits = new WaitsForStop();
  built->ProcessorList.clear();
  built->AddProcessor(ProcessorPtr(waits));
  // The run needs a task of its own, since it blocks until the chain is stopped.
  kit::Task run = kit::Go("test/global", [&global] {
    message::Event e = MakeEvent({});
    global.Run(&e);
  });
  // Once this returns, the run is inside the chain and holds the mutex. A Close that waited for
  // the mutex would now hang, and so would the test.
  waits->entered_.Recv();
  global.Close();
  // Returns only if the second Close handed on the stop as well, although the chain had been
  // closed before.
  run.Join();
}

}  // namespace
}  // namespace processors
