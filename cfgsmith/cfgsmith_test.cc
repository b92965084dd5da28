// Runs the cfgsmith program and reads its file back with python3's YAML
// reader, so keys, types and order are checked as another reader sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/version.h"
#include "platform/osenv/env.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace {

// Drives a command line program as a child process and checks its exit status, its two output
// streams and the YAML file it writes. A fixture gives each test a fresh temporary directory and
// one output path; a call to Smith goes through Run, which hands back an Outcome. Tests of
// successful runs then call ReadBack, which starts python3 through the same Run and returns the
// file as ordered JSON. The order matters: ReadBack looks at whatever the latest successful run
// left at that path, so the status has to be asserted first.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CfgsmithTest : public ::testing::Test {
 protected:
  // Starts the program with its own path as the first argument, waits for it, then loads what it
  // printed from two files beside the output prefix. An output file that cannot be read counts as
  // empty text.
  Outcome Run(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), program);
    testsupport::ChildProcess::Options o;
    o.args = std::move(args);
    o.env = std::move(env);
    // Keys set in the developer's shell would make the missing-key case pass or fail by accident.
    // The last test sends the same two names through env and needs them to arrive, so values set
    // there have to win over this list.
    o.unset_env = {"CFGSMITH_SECRET_ID", "CFGSMITH_SECRET_KEY"};
    // Each run gets its own prefix (run0, run1 and so on), so the python3 run inside ReadBack does
    // not overwrite the output of the run before it.
    o.output_prefix = dir_ / ("run" + std::to_string(runs_++));
    testsupport::ChildProcess p(o);
    Outcome r;
    std::optional<int> st = p.Wait(std::chrono::seconds(60));
    // With no exit status after 60 seconds the result keeps status -1 and empty texts, which fails
    // a check for 0, 1 or 2.
    if (!st) return r;
    r.status = *st;
    r.out = osenv::ReadFileToString(osenv::Default(), o.output_prefix + ".out").value_or("");
    r.err = osenv::ReadFileToString(osenv::Default(), o.output_prefix + ".err").value_or("");
    return r;
  }
  Outcome Smith(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return Run(CFGSMITH_BINARY, std::move(args), std::move(env));
  }
  // The written file as python3's YAML reader sees it, in JSON with the
  // document's key order.
  nlohmann::ordered_json ReadBack() {
    Outcome r = Run(PYTHON3_BINARY, {"-c",
                                     "import json, sys, yaml\n"
                                     "print(json.dumps(yaml.safe_load(open(sys.argv[1]))))",
                                     out_});
    // A fatal assertion cannot be used in a function that returns a value. If python3 fails
    // without output, the parse below throws on the empty text and the test still fails.
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out);
  }
  // Supplies the file, region and endpoint but no keys, so a caller that needs credentials must
  // add them in its own arguments.
  std::vector<std::string> Base(std::vector<std::string> more) {
    std::vector<std::string> a = {"-filename", out_, "-region=ap-east", "-endpoint=ep.example"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // Must stay declared before out_, whose initializer uses it.
  testsupport::TempDir dir_{"cfgsmith"};
  std::string out_ = dir_ / "tessera.yml";
  int runs_ = 0;
};

TEST_F(CfgsmithTest, RefusedOptionsNameTheirFault) {
  const std::vector<std::string> keys = {"-secret_id=id", "-secret_key=key"};
  // Adds valid keys after the case's own options, so that the refusal comes from the option under
  // test and not from missing keys.
  auto with_keys = [&](std::vector<std::string> more) {
    more.insert(more.end(), keys.begin(), keys.end());
    return more;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "generate <file> fail: "
  };
  // The cpu values cover different ways to fail: 1e400 overflows a double, while 1e300 is a finite
  // double far too large for a processor count. In the label lists one good entry, as in "ok,Ab",
  // does not excuse a bad one, and the message repeats the whole option text.
  const std::vector<Case> cases = {
      {with_keys({"-cpu=abc"}), "cpu is invalid"},
      // Only a final percent sign is dropped before the spaces are trimmed.
      {with_keys({"-cpu", "50% "}), "cpu is invalid"},
      {with_keys({"-cpu=inf"}), "cpu is invalid"},
      {with_keys({"-cpu=nan"}), "cpu is invalid"},
      {with_keys({"-cpu=-50%"}), "cpu is invalid"},
      {with_keys({"-cpu=0"}), "cpu is invalid"},
      {with_keys({"-cpu=1e400"}), "cpu is invalid"},
      {with_keys({"-cpu=1e300"}), "cpu is invalid"},
      {{"-anonymous_identities=a,,b"}, "anonymous_identities cannot be empty"},
      {{"-secret_id=id"}, "secret_id and secret_key are required"},
      {with_keys({"-compress_type=LZ4"}), "invalid compress_type: LZ4"},
      {with_keys({"-ip=10.0.0.1", "-label=ab,cd"}), "cannot configure both ip: 10.0.0.1 and label: ab,cd"},
      {with_keys({"-ip=10.0.0"}), "invalid ip: 10.0.0"},
      {with_keys({"-ip=fe80::1%eth0"}), "invalid ip: fe80::1%eth0"},
      {with_keys({"-label=a"}), "invalid label: a"},
      {with_keys({"-label=ok,Ab"}), "invalid label: ok,Ab"},
      {with_keys({"-label=a.b"}), "invalid label: a.b"},
      {with_keys({"-label=ok,"}), "invalid label: ok,"},
      {with_keys({"-label=" + std::string(129, 'x')}), "invalid label: " + std::string(129, 'x')},
  };
  for (const Case& c : cases) {
    Outcome r = Smith(Base(c.args));
    EXPECT_EQ(r.status, 1) << c.message;
    // Compares the whole error stream, so a second message or a usage text would fail the case
    // too.
    EXPECT_EQ(r.err, "generate " + out_ + " fail: " + c.message + ".\n");
  }
  // Region and endpoint are checked before the keys.
  Outcome r = Smith({"-filename", out_, "-region=r"});
  // The region is given here, yet the message names both options; the missing keys go unmentioned
  // because that check comes later.
  EXPECT_EQ(r.err, "generate " + out_ + " fail: region, endpoint are required.\n");
  // The runs above all named this same path, so one look at the end covers every refusal.
  EXPECT_FALSE(osenv::Default().Stat(out_)) << "no file is written when a check fails";
}

// Status 1 means the options were parsed but refused, 2 that the command line itself could not be
// parsed, and 0 covers help and version.
TEST_F(CfgsmithTest, ExitStatusesOfTheCommandLine) {
  Outcome none = Smith({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "filename are required.\n");

  // In turn: an unknown option, a port that is not a number, a negative count, and an option whose
  // value is missing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-filename", out_, "-no_such_option"},
                                                                {"-filename", out_, "-http_port=abc"},
                                                                {"-filename", out_, "-files_keep_files=-1"},
                                                                {"-filename"}}) {
    Outcome r = Smith(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("Usage of cfgsmith"), std::string::npos) << r.err;
  }

  Outcome help = Smith({"-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Output YAML filename."), std::string::npos);

  Outcome version = Smith({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version goes to standard output, whereas the help text above is expected on the error
  // stream.
  EXPECT_EQ(version.out, std::string(kit::VersionText()) + "\n");
}

TEST_F(CfgsmithTest, WritesTheOptionsAsYamlInOrder) {
  using J = nlohmann::ordered_json;
  struct Case {
    std::vector<std::string> args;
    J want;
  };
  // A cpu of 250% is 2.5 processors, rounded up to 3. In the anonymous case the given role
  // provider "Other" is replaced by AnonymousProvider, while the role name is kept.
  const std::vector<Case> cases = {
      {// The four-key minimal file; the success message names the file.
       {"-secret_id=id", "-secret_key=key"},
       J::parse(R"({"output":{"quill":{"region":"ap-east","endpoint":"ep.example","secret_id":"id",
                    "secret_key":"key"}}})")},
      {// Empty values are left out; 250% is three processors.
       {"-secret_id=id", "-secret_key=key", "-to_files=false", "-http_port=0", "-log_max_bytes=", "-cpu=250%",
        "-label=ab,c_d-9"},
       J::parse(R"({"max_procs":3,"output":{"quill":{"region":"ap-east","endpoint":"ep.example",
                    "secret_id":"id","secret_key":"key","label":"ab,c_d-9"}}})")},
      {// Anonymous identities move the tenant into the credentials list.
       {"-anonymous_identities=a,b", "-role_provider=Other", "-role_name=rn"},
       J::parse(R"({"output":{"quill":{"credentials":[{"region":"ap-east","endpoint":"ep.example",
                    "role_provider":"AnonymousProvider","role_name":"rn","anonymous_identities":["a","b"]}]}}})")},
      {// A role provider needs no keys.
       {"-role_provider=CvmRoleProvider"},
       J::parse(R"({"output":{"quill":{"region":"ap-east","endpoint":"ep.example",
                    "role_provider":"CvmRoleProvider"}}})")},
  };
  for (const Case& c : cases) {
    Outcome r = Smith(Base(c.args));
    // Stops at the first failed run; going on would read back the file of the previous case, since
    // all cases share one path.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "generate " + out_ + " successfully.\n");
    // Comparing the dumped text makes key order count, and tells the number 3 from the text "3".
    EXPECT_EQ(ReadBack().dump(), c.want.dump());
  }
  auto info = osenv::Default().Stat(out_);
  ASSERT_TRUE(info);
  // The mask drops the file type bits. Only the owner may read or write the file, which can hold
  // the secret key in plain text.
  EXPECT_EQ(info->mode & 0777, 0600u);
}

TEST_F(CfgsmithTest, EveryKeyWithTextsThatLookLikeOtherTypes) {
  // Texts that a YAML reader would take for numbers, booleans or null stay
  // texts; numbers and booleans keep their types.
  Outcome r = Smith({"-filename",
                     out_,
                     "-enable_qcm_meta",
                     "-log_max_bytes=512",
                     "-cpu",
                     " 150 ",
                     "-memory=2G",
                     "-checkpointer_state_multi_collects_type=null",
                     "-http_enable=true",
                     "-http_host=127.0.0.1",
                     "-http_port",
                     "6061",
                     "-kubeconfig=/k",
                     "-node=yes",
                     "-region=1.5",
                     "-endpoint=on",
                     "-endpoint_strategy=~",
                     "-secret_id=0x1F",
                     "-secret_key=1e3",
                     "-role_provider=",
                     "-role_name=no",
                     "-compress_type=none",
                     "-ip_policy=false",
                     "-ip=::1",
                     "-level=Info",
                     "-to_stdout",
                     "-to_files=true",
                     "-files_rotate_every_bytes=104857600",
                     "-files_keep_files=10",
                     "--anonymous_identities",
                     "x",
                     "-anonymous_identities=007,True"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A cpu of " 150 " is trimmed and read as a percentage even without the sign: 1.5 processors,
  // rounded up to 2. The second anonymous_identities replaces the first, so "x" is gone. Unquoted,
  // the endpoint on would read back as true and the id 0x1F as 31. Only the tenant's keys move
  // into credentials; compress_type, ip_policy and ip stay beside the list.
  auto want = nlohmann::ordered_json::parse(R"({
    "qcm_meta":{"enable":true},
    "log_max_bytes":"512","max_procs":2,"max_mem":"2G",
    "checkpointer":{"state_multi_collects_type":"null"},
    "http":{"enable":true,"host":"127.0.0.1","port":6061},
    "autodiscover":{"providers":[{"type":"kubernetes","kube_config":"/k","node":"yes"}]},
    "output":{"quill":{"credentials":[{"region":"1.5","endpoint":"on","endpoint_strategy":"~","secret_id":"0x1F",
      "secret_key":"1e3","role_provider":"AnonymousProvider","role_name":"no","anonymous_identities":["007","True"]}],
      "compress_type":"none","ip_policy":"false","ip":"::1"}},
    "logging":{"level":"Info","to_stdout":true,"to_files":true,
      "files":{"rotateeverybytes":104857600,"keepfiles":10}}})");
  EXPECT_EQ(ReadBack().dump(), want.dump());
}

TEST_F(CfgsmithTest, KeysFromTheEnvironmentStayOffTheCommandLine) {
  Outcome r = Smith(Base({}), {{"CFGSMITH_SECRET_ID", "id"}, {"CFGSMITH_SECRET_KEY", "key"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The copy outlives the temporary document. A missing key would read as null here and fail the
  // comparisons below.
  auto quill = ReadBack()["output"]["quill"];
  EXPECT_EQ(quill["secret_id"], "id");
  EXPECT_EQ(quill["secret_key"], "key");
}

}  // namespace
