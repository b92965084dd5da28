// Corrupt wire messages end in a decoder error or a message that encodes
// again, never in a crash or a runaway allocation. Deterministic mutants;
// TESSERA_MUTATIONS raises their number.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/proto/log.h"
#include "testsupport/robust_mutator.h"

namespace proto {
namespace {

// A failed Marshal is recorded as a test failure and yields an empty string, so the caller keeps
// running instead of reading a result that is not there.
std::string Encode(const LogGroupList& list) {
  auto bytes = list.Marshal();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Two groups of three records each. Only the middle record of a group has TimeNs, so the seed
// holds both states of the optional field, and the nested tags and contents give mutants every
// message type to damage.
LogGroupList Sample() {
  LogGroupList list;
  for (int g = 0; g < 2; ++g) {
    auto group = std::make_shared<LogGroup>();
    group->Source = "10.0.0." + std::to_string(g);
    group->FileName = "/var/log/app/a.log";
    group->ContextFlow = "ctx";
    group->LogTags.push_back(std::make_shared<LogTag>(LogTag{"__path__", "/var/log"}));
    for (int i = 0; i < 3; ++i) {
      auto log = std::make_shared<Log>();
      log->Time = 1714557600000 + i;
      log->Contents = {{"__content__", "line " + std::to_string(i)}, {"level", "INFO"}};
      if (i == 1) log->OptionalTimeNs = Log_TimeNs{123456};
      group->Logs.push_back(log);
    }
    list.LogGroups.push_back(group);
  }
  return list;
}

TEST(RobustWireTest, MutatedLogGroupListsFailCleanly) {
  const std::string valid = Encode(Sample());
  {
    // The unmodified seed has to survive a round trip first. Otherwise rejected mutants further
    // down would say nothing about the damage done to them.
    LogGroupList back;
    ASSERT_FALSE(back.Unmarshal(valid));
    ASSERT_EQ(back.String(), Sample().String());
  }
  // Huge varints, lengths and tags that point past the end or wrap around.
  const std::vector<std::string> tokens = {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
                                           std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
                                           std::string("\x80\x80\x80\x80\x08", 5),
                                           std::string("\xff\xff\xff\xff\x0f", 5),
                                           std::string("\x0a\xff\xff\xff\xff\x07", 6),
                                           std::string("\x0a\x80\x80\x80\x80\x10", 6),
                                           std::string("\x0a\x00", 2),
                                           std::string("\x12\x05", 2),
                                           std::string("\x1d", 1),
                                           std::string("\x0b", 1),
                                           std::string("\x0c", 1),
                                           std::string("\x0e", 1),
                                           std::string("\x0f", 1),
                                           std::string("\x09\x01\x02\x03", 4),
                                           std::string("\x08\x80", 2),
                                           std::string("\x00", 1),
                                           std::string("\xf8\xff\xff\xff\x0f", 5)};
  // A list without groups encodes to no bytes, so the second seed is the empty string.
  const std::vector<std::string> seeds = {valid, Encode(LogGroupList{})};
  robust::Mutator m(0x10960, tokens);
  const int n = robust::Iterations(3000);
  int decoded = 0;
  // The trace prints i, the number each mutant is made from, so a failure names its input.
  for (uint64_t i = robust::Start(), end = i + static_cast<uint64_t>(n); i < end; ++i) {
    const std::string in = m.Mutant(seeds, i);
    SCOPED_TRACE(::testing::Message() << "mutant " << i);
    LogGroupList list;
    if (kit::Error err = list.Unmarshal(in)) continue;
    ++decoded;
    // What was decoded encodes again, to the same message.
    const std::string again = Encode(list);
    // A mutant that decodes need not encode back to its own bytes, since unknown fields are
    // dropped and repeated singular fields collapse to the last. The checks therefore compare the
    // new encoding with the decoded message and not with the input.
    ASSERT_EQ(static_cast<int64_t>(again.size()), list.Size());
    LogGroupList back;
    kit::Error err = back.Unmarshal(again);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back.String(), list.String());
  }
  // If each mutant were rejected, the loop would never reach its round-trip checks and would still
  // pass; this makes that case fail.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace proto
