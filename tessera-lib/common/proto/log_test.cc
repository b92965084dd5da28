/*
 * Checks the log messages against three independent yardsticks: byte sequences written out by
 * hand, the protobuf classes generated from the same schema, and the protoc program. Most tests
 * build a list with the small helpers, encode it with Enc and compare bytes, sizes or text; ToPb
 * and FromPb carry the same content to and from the generated classes. The decoding tests go the
 * other way and feed hand-made bytes, many of them broken, to Unmarshal. Each test builds its own
 * messages, so the order of the tests does not matter. Only the protoc helper reaches outside the
 * process, through a temporary directory.
 */
#include "common/proto/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "common/proto/reference_copy.h"
#include "logpb/log.pb.h"  // reference messages generated from testdata/log.proto

namespace proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that hex literals, numbers and characters can be mixed in one list without
// narrowing errors; each value is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Accepts any of the messages, since it needs nothing but Marshal. A failure is recorded and gives
// empty bytes, so a comparison after it usually fails as well but the test does not read a missing
// value.
Bytes Enc(const auto& m) {
  auto r = m.Marshal();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : Bytes{};
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Leaving ns out keeps the optional field unset, while passing 0 sets it to zero. The two encode
// differently: nothing in the first case, five bytes in the second.
std::shared_ptr<Log> MakeLog(int64_t time, std::vector<LogContent> contents, std::optional<uint32_t> ns = {}) {
  auto l = std::make_shared<Log>();
  l->Time = time;
  l->Contents = std::move(contents);
  if (ns) l->OptionalTimeNs = Log_TimeNs{*ns};
  return l;
}

std::shared_ptr<LogTag> MakeTag(std::string k, std::string v) {
  auto t = std::make_shared<LogTag>();
  t->Key = std::move(k);
  t->Value = std::move(v);
  return t;
}

// Conversions to and from the reference implementation's messages.
logpb::LogGroupList ToPb(const LogGroupList& in) {
  logpb::LogGroupList out;
  CopyToReference(in, &out);
  return out;
}

LogGroupList FromPb(const logpb::LogGroupList& in) {
  LogGroupList out;
  for (const auto& pg : in.loggroups()) {
    auto g = std::make_shared<LogGroup>();
    for (const auto& pl : pg.logs()) {
      auto l = std::make_shared<Log>();
      l->Time = pl.time();
      for (const auto& pc : pl.contents()) l->Contents.push_back(LogContent{pc.key(), pc.value()});
      // The case has to be asked for, because timens() returns 0 both for an unset field and for
      // one set to zero. Copying the number alone would turn unset fields into set ones.
      if (pl.OptionalTimeNs_case() == logpb::Log::kTimeNs) l->OptionalTimeNs = Log_TimeNs{pl.timens()};
      g->Logs.push_back(l);
    }
    g->Source = pg.source();
    for (const auto& pt : pg.logtags()) g->LogTags.push_back(MakeTag(pt.key(), pt.value()));
    g->FileName = pg.filename();
    g->ContextFlow = pg.contextflow();
    out.LogGroups.push_back(g);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Encoding: exact bytes of the corner cases.

TEST(LogEncodingTest, CornerCasesEncodeToExactBytes) {
  // A Time of 0 is the proto3 default and is left out, so a default record has no bytes at all.
  Log empty;
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_TRUE(Enc(empty).empty());

  LogGroup g;
  g.Logs.push_back(std::make_shared<Log>());
  // The group still has to show that a record is there: the element costs its tag and a length of
  // 0 even though its body is empty.
  EXPECT_EQ(g.Size(), 2);
  EXPECT_EQ(Enc(g), B({0x0A, 0x00}));

  Log ns0;
  ns0.OptionalTimeNs = Log_TimeNs{0};
  // Unlike Time, a TimeNs that is set is written even when it is 0, because being set is itself
  // information.
  EXPECT_EQ(ns0.Size(), 5);
  EXPECT_EQ(Enc(ns0), B({0x1D, 0, 0, 0, 0}));

  Log ns;
  // Each byte of the number is different, so the expected 01 02 03 04 proves little-endian order.
  ns.OptionalTimeNs = Log_TimeNs{0x04030201};
  EXPECT_EQ(Enc(ns), B({0x1D, 0x01, 0x02, 0x03, 0x04}));

  Log neg;
  neg.Time = -1;
  // A negative int64 is written as its 64-bit two's complement. At seven bits per byte that takes
  // ten bytes, and the tag makes eleven.
  EXPECT_EQ(neg.Size(), 11);
  EXPECT_EQ(Enc(neg), B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  LogContent both_empty;
  EXPECT_EQ(both_empty.Size(), 0);
  EXPECT_TRUE(Enc(both_empty).empty());
  Log with_empty_content;
  // An empty content follows the same rule as an empty record in a group: tag 0x12 and length 0
  // keep its place in the list.
  with_empty_content.Contents.push_back({});
  EXPECT_EQ(Enc(with_empty_content), B({0x12, 0x00}));

  // An empty string is left out together with its tag, so a content with only a key or only a
  // value has one field.
  LogContent key_only{"k", ""};
  EXPECT_EQ(Enc(key_only), B({0x0A, 0x01, 'k'}));
  LogContent value_only{"", "v"};
  EXPECT_EQ(Enc(value_only), B({0x12, 0x01, 'v'}));

  LogGroupList none;
  EXPECT_EQ(none.Size(), 0);
  EXPECT_TRUE(Enc(none).empty());
}

// Sets each field of the group, record, content and tag once, which pins the order in which they
// are written: ascending field number. The record's length is 2 for Time, 8 for Contents and 5 for
// TimeNs, together 15 or 0x0F.
TEST(LogEncodingTest, FieldOrderAndTags) {
  LogGroup g;
  g.Logs.push_back(MakeLog(1, {{"a", "b"}}, 7));
  g.Source = "s";
  g.LogTags.push_back(MakeTag("t", "u"));
  g.FileName = "f";
  g.ContextFlow = "c";
  // clang-format off
  EXPECT_EQ(Enc(g), B({
      0x0A, 0x0F,                                  // Logs, 15 bytes
        0x08, 0x01,                                //   Time 1
        0x12, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b',  // Contents
        0x1D, 0x07, 0x00, 0x00, 0x00,              //   TimeNs 7
      0x12, 0x01, 's',                             // Source
      0x1A, 0x06, 0x0A, 0x01, 't', 0x12, 0x01, 'u',  // LogTags
      0x22, 0x01, 'f',                             // FileName
      0x2A, 0x01, 'c'}));                          // ContextFlow
  // clang-format on
}

// Strings whose lengths sit on both sides of the varint length steps and of
// the encoder's short-copy widths (1-3, 4-7, 8-16, 17-32 bytes, longer).
// Every byte differs from its neighbours, so a copy that puts a piece in the
// wrong place shows.
std::vector<std::string> StringsAroundVarintSteps() {
  std::vector<std::string> out = {""};
  // A length up to 127 takes one varint byte, up to 16383 two, and 16384 needs three, so the last
  // four sizes sit in pairs around those steps.
  for (size_t n : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 127, 128, 16383, 16384}) {
    std::string s(n, ' ');
    // Steps by 7 within 90 printable characters starting at '!', so the pattern repeats only after
    // 90 bytes. Adding n shifts the start: three bytes give "$+2", from offsets 3, 10 and 17.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + n) % 90);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(LogEncodingTest, SizeMatchesEncodingAndReferenceForEveryFieldCombination) {
  const std::vector<int64_t> times = {
      0, 1, 127, 128, 1700000000123, std::numeric_limits<int64_t>::max(), -1, std::numeric_limits<int64_t>::min()};
  const std::vector<std::optional<uint32_t>> nss = {std::nullopt, 0u, 999999u, 0xFFFFFFFFu};
  const auto strs = StringsAroundVarintSteps();

  // Records: every time with every TimeNs state and content shapes.
  std::vector<std::shared_ptr<Log>> logs;
  // Eight times, four TimeNs states and three content shapes make 96 records, twelve for each
  // time. The group checks below pick from them by index, so a change to this order changes what
  // they cover.
  for (int64_t t : times) {
    for (const auto& ns : nss) {
      logs.push_back(MakeLog(t, {}, ns));
      logs.push_back(MakeLog(t, {{"", ""}}, ns));
      logs.push_back(MakeLog(t, {{"key", ""}, {"", "value"}, {"k", "v"}}, ns));
    }
  }
  // All 18 strings are paired with each other, which gives 324 records in which a key and a value
  // of different length classes lie next to each other.
  for (const auto& k : strs) {
    for (const auto& v : strs) logs.push_back(MakeLog(5, {{k, v}}));
  }
  // A record whose contents push its own length across a varint step.
  logs.push_back(MakeLog(1, {{std::string(120, 'x'), ""}}));
  logs.push_back(MakeLog(1, {{std::string(125, 'x'), ""}}));

  for (const auto& l : logs) {
    // Four properties are checked for each record: Size agrees with the bytes produced, the bytes
    // equal those of the reference, decoding succeeds, and the decoded record equals the first
    // one.
    Bytes enc = Enc(*l);
    ASSERT_EQ(l->Size(), static_cast<int64_t>(enc.size())) << l->String();
    // The conversion works on whole lists, so the record is wrapped in a list with one group and
    // its reference counterpart taken out again.
    LogGroupList one;
    one.LogGroups.push_back(std::make_shared<LogGroup>());
    one.LogGroups[0]->Logs.push_back(l);
    // Held by value on purpose: the list returned by ToPb is a temporary that is gone after this
    // statement, and a reference into it would dangle.
    logpb::Log ref = ToPb(one).loggroups(0).logs(0);
    ASSERT_EQ(Str(enc), ref.SerializeAsString()) << l->String();
    Log back;
    ASSERT_FALSE(back.Unmarshal(enc)) << l->String();
    ASSERT_EQ(back, *l);
  }

  // Groups: every subset of the optional fields, with zero, one or several
  // records and tags.
  for (int mask = 0; mask < 32; ++mask) {
    // The long form has 200 characters, so a field holding it needs a two-byte length; the short
    // form stays within one byte.
    for (const auto& s : {std::string("10.0.0.1"), std::string(200, 's')}) {
      LogGroupList list;
      auto g = std::make_shared<LogGroup>();
      // Record 0 is entirely empty. Record 5 has Time 0, TimeNs set to 0 and three contents;
      // record 20 has Time 1, TimeNs 999999 and three contents.
      if (mask & 1) g->Logs = {logs[0], logs[5], logs[20]};
      if (mask & 2) g->Source = s;
      if (mask & 4) g->LogTags = {MakeTag("__path__", "/var/log/a"), MakeTag("", ""), MakeTag(s, "")};
      if (mask & 8) g->FileName = "/var/log/" + s;
      if (mask & 16) g->ContextFlow = s + "-ctx";
      // The same group stands on both sides of an empty one, so the encoder has to write a shared
      // group twice and place an empty element between two others. With mask 0 all three are
      // empty.
      list.LogGroups = {g, std::make_shared<LogGroup>(), g};
      Bytes enc = Enc(list);
      ASSERT_EQ(list.Size(), static_cast<int64_t>(enc.size())) << mask;
      ASSERT_EQ(g->Size(), static_cast<int64_t>(Enc(*g).size())) << mask;
      ASSERT_EQ(Str(enc), ToPb(list).SerializeAsString()) << mask;
      LogGroupList back;
      ASSERT_FALSE(back.Unmarshal(enc));
      ASSERT_EQ(back, list);
    }
  }
}

TEST(LogEncodingTest, SizedBufferFillsFromTheEnd) {
  LogGroupList list;
  auto g = std::make_shared<LogGroup>();
  g->Logs.push_back(MakeLog(42, {{"k", "v"}}));
  list.LogGroups.push_back(g);
  const Bytes expected = Enc(list);

  // The buffer has three bytes too many. Writing towards the end must leave the first three at
  // 0xEE, which also shows that the encoder does not clear room it does not use.
  Bytes buf(expected.size() + 3, 0xEE);
  auto n = list.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(Bytes(buf.begin() + 3, buf.end()), expected);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), B({0xEE, 0xEE, 0xEE}));

  // MarshalTo is the counterpart: the same bytes start at the front, and the spare room lies
  // behind them.
  Bytes front(expected.size() + 3, 0xEE);
  auto m = list.MarshalTo(front);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(Bytes(front.begin(), front.begin() + *m), expected);
  EXPECT_EQ(front.back(), 0xEE);
}

TEST(LogEncodingTest, TooSmallBufferIsAnErrorAndNothingIsWrittenOutside) {
  LogGroupList list;
  auto g = std::make_shared<LogGroup>();
  g->Logs.push_back(MakeLog(42, {{"key", "value"}}, 3));
  g->Source = "src";
  list.LogGroups.push_back(g);
  const int64_t size = list.Size();
  // The encoding is 30 bytes long here, so the room shrinks from 29 bytes to none and the shortage
  // falls inside each nested message in turn.
  for (int64_t short_by = 1; short_by <= size; ++short_by) {
    // Guard bytes on both sides of the span handed to the encoder.
    Bytes buf(size + 2, 0xEE);
    std::span<uint8_t> inner(buf.data() + 1, static_cast<size_t>(size - short_by));
    EXPECT_FALSE(list.MarshalToSizedBuffer(inner).ok());
    EXPECT_FALSE(list.MarshalTo(inner).ok());
    EXPECT_EQ(buf.front(), 0xEE);
    // This guard is the byte directly behind the shortened span. It moves with the span, so a
    // single byte written too far is noticed at each length.
    EXPECT_EQ(buf[1 + inner.size()], 0xEE);
  }
  Log_TimeNs ns{1};
  // The field needs its tag and four value bytes, so four bytes are one too few and five are an
  // exact fit.
  uint8_t small[4];
  EXPECT_FALSE(ns.MarshalTo(small).ok());
  EXPECT_FALSE(ns.MarshalToSizedBuffer(small).ok());
  uint8_t exact[5];
  ASSERT_EQ(*ns.MarshalTo(exact), 5);
  EXPECT_EQ(Bytes(exact, exact + 5), B({0x1D, 1, 0, 0, 0}));
}

TEST(LogEncodingTest, GroupSizesTakenOnceEncodeTheSameBytes) {
  LogGroupList list;
  for (int i = 0; i < 3; ++i) {
    auto g = std::make_shared<LogGroup>();
    // The groups get 0, 50 and 100 records. Values are r * 3 bytes long and reach 128 bytes at r =
    // 43, so records with one-byte and two-byte value lengths occur.
    for (int r = 0; r < 50 * i; ++r) g->Logs.push_back(MakeLog(r, {{"k", std::string(r * 3, 'v')}}));
    g->Source = "10.0.0." + std::to_string(i);
    list.LogGroups.push_back(g);
  }
  // A null group has size 0 but still needs its own entry in the sizes, or the entries would no
  // longer line up with the groups.
  list.LogGroups.push_back(nullptr);
  std::vector<int64_t> sizes;
  const int64_t size = list.SizeWithGroups(&sizes);
  ASSERT_EQ(size, list.Size());
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[1], list.LogGroups[1]->Size());
  EXPECT_EQ(sizes[3], 0);
  Bytes buf(static_cast<size_t>(size));
  // This overload works from the sizes passed in; the result must be the same as from Marshal,
  // which is given none.
  ASSERT_EQ(*list.MarshalToSizedBuffer(buf, sizes), size);
  EXPECT_EQ(buf, Enc(list));
}

TEST(LogEncodingTest, StaleGroupSizesAreAnErrorAndNothingIsWrittenOutside) {
  // Builds a fresh list for each case, with separate records in each group, so that a change made
  // by one case neither reaches the next nor shows up in the other group.
  auto make = [] {
    LogGroupList list;
    for (int i = 0; i < 2; ++i) {
      auto g = std::make_shared<LogGroup>();
      g->Logs = {MakeLog(1, {{"key", "value"}}), MakeLog(2, {{"k", std::string(40, 'x')}})};
      g->FileName = "/var/log/a.log";
      list.LogGroups.push_back(g);
    }
    return list;
  };
  // Each case changes the list after its sizes were taken; the buffer keeps
  // the size measured before, with guard bytes on both sides.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each gets both
    // the list and the sizes, so a case can make either of them stale.
    void (*change)(LogGroupList&, std::vector<int64_t>&);
  };
  const Case cases[] = {
      {"record grew",
       [](LogGroupList& l, std::vector<int64_t>&) { l.LogGroups[1]->Logs[1]->Contents[0].Value += "yy"; }},
      {"record shrank",
       [](LogGroupList& l, std::vector<int64_t>&) { l.LogGroups[0]->Logs[1]->Contents[0].Value.pop_back(); }},
      {"first group grew", [](LogGroupList& l, std::vector<int64_t>&) { l.LogGroups[0]->ContextFlow = "c"; }},
      {"last group grew", [](LogGroupList& l, std::vector<int64_t>&) { l.LogGroups[1]->Source = "s"; }},
      {"size too large", [](LogGroupList&, std::vector<int64_t>& s) { s[1] += 1000; }},
      {"negative size", [](LogGroupList&, std::vector<int64_t>& s) { s[0] = -1; }},
      {"sizes missing", [](LogGroupList&, std::vector<int64_t>& s) { s.pop_back(); }},
  };
  for (const Case& c : cases) {
    LogGroupList list = make();
    std::vector<int64_t> sizes;
    const int64_t size = list.SizeWithGroups(&sizes);
    c.change(list, sizes);
    // The room is what the list needed before the change. An encoder that trusted the new contents
    // would run over a guard when a record or group grew. What ends up between the guards after an
    // error is not checked.
    Bytes buf(static_cast<size_t>(size) + 2, 0xEE);
    std::span<uint8_t> inner(buf.data() + 1, static_cast<size_t>(size));
    EXPECT_FALSE(list.MarshalToSizedBuffer(inner, sizes).ok()) << c.name;
    EXPECT_EQ(buf.front(), 0xEE) << c.name;
    EXPECT_EQ(buf.back(), 0xEE) << c.name;
  }
}

TEST(LogEncodingTest, NullElementsCountAndEncodeAsEmptyMessages) {
  LogGroupList list;
  auto g = std::make_shared<LogGroup>();
  g->Logs = {nullptr, MakeLog(1, {})};
  g->LogTags = {nullptr};
  list.LogGroups = {g, nullptr};
  Bytes enc = Enc(list);
  EXPECT_EQ(list.Size(), static_cast<int64_t>(enc.size()));
  // Read from the left: a group of 8 bytes holding a null record (0A 00), a record with Time 1 (0A
  // 02 08 01) and a null tag (1A 00), followed by the null group (0A 00).
  EXPECT_EQ(enc, B({0x0A, 0x08, 0x0A, 0x00, 0x0A, 0x02, 0x08, 0x01, 0x1A, 0x00, 0x0A, 0x00}));
  // The cast picks the raw-pointer overload; a bare nullptr would give the template no message
  // type to deduce.
  EXPECT_EQ(SizeOf(static_cast<const Log*>(nullptr)), 0);
  EXPECT_EQ(SizeOf(std::shared_ptr<LogGroup>()), 0);
  EXPECT_EQ(list.String(), "LogGroups { Logs { } Logs { Time: 1 } LogTags { } } LogGroups { }");
}

// One record and one tag are held by three groups. The reference messages own their parts and
// cannot share them, so equal bytes show that sharing leaves no mark in the encoding.
TEST(LogEncodingTest, SharedElementsEncodeInEveryHolder) {
  auto shared_log = MakeLog(9, {{"k", "v"}});
  auto tag = MakeTag("a", "b");
  LogGroupList list;
  for (int i = 0; i < 3; ++i) {
    auto g = std::make_shared<LogGroup>();
    g->Logs = {shared_log};
    g->LogTags = {tag};
    list.LogGroups.push_back(g);
  }
  EXPECT_EQ(Str(Enc(list)), ToPb(list).SerializeAsString());
}

// A value lent from shared memory is the same message as the value owned:
// same size, bytes, text form and equality, whatever its length (the
// encoder copies short and long strings differently).
TEST(LogEncodingTest, LentValuesEncodeLikeOwnedOnes) {
  // The text contains quotes and line breaks, so the comparison of the text forms further down
  // also covers the escaping of lent values.
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 5000; ++i) t += "line " + std::to_string(i) + " \"quoted\"\n";
    return t;
  }();
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{33}, size_t{200}, size_t{5000}}) {
    SCOPED_TRACE(len);
    const std::string value = text.substr(0, len);
    LogGroupList owned;
    LogGroupList lent;
    {
      // The memory is kept by the lent values alone once this scope ends.
      auto memory = std::shared_ptr<char[]>(new char[len + 8]);
      // The text begins four bytes into the allocation, so the lent pointer is not the address the
      // memory was allocated at. Releasing the memory must therefore go through the shared owner.
      std::copy(value.begin(), value.end(), memory.get() + 4);
      for (LogGroupList* list : {&owned, &lent}) {
        auto g = std::make_shared<LogGroup>();
        LogContent c{"__content__", list == &owned ? value : std::string()};
        // With len 0 the pointer is still set, so the content counts as lent although its text is
        // empty. That must encode like an empty owned value, with no Value field.
        if (list == &lent) c.Lent = LentText(memory, memory.get() + 4, len);
        // The content is copied into the record and the local one is destroyed at the end of each
        // pass, so it is the share held by the copy that keeps the memory alive.
        g->Logs.push_back(MakeLog(1700000000123, {c, {"k", "v"}}));
        g->Source = "src";
        list->LogGroups.push_back(g);
      }
    }
    const LogContent& c = lent.LogGroups[0]->Logs[0]->Contents[0];
    // The local owner is gone by now, so this read depends on the record's own share. The empty
    // GetValue in the next check shows that the text was not copied into Value on the way.
    EXPECT_EQ(c.Text(), value);
    EXPECT_TRUE(c.GetValue().empty());
    EXPECT_EQ(lent.Size(), owned.Size());
    EXPECT_EQ(Enc(lent), Enc(owned));
    EXPECT_EQ(Str(Enc(lent)), ToPb(lent).SerializeAsString());
    EXPECT_EQ(lent.String(), owned.String());
    EXPECT_EQ(lent, owned);
    EXPECT_EQ(c.Size(), owned.LogGroups[0]->Logs[0]->Contents[0].Size());
  }
}

// Own turns a lent value into an owned one; decoding into a lent content
// keeps the text where the data has no value and replaces it where it has.
TEST(LogMessageTest, LentValuesBecomeOwned) {
  auto memory = std::shared_ptr<char[]>(new char[5]{'h', 'e', 'l', 'l', 'o'});
  LogContent c{"k", ""};
  c.Lent = LentText(memory, memory.get(), 5);
  // Shortens the view from five bytes to four; the memory still reads "hello".
  c.Lent.remove_suffix(1);
  EXPECT_EQ(c.Text(), "hell");
  // The copy shares the memory with c. Own copies the four visible bytes into Value and gives up
  // the copy's share alone, so c stays lent and the two still compare equal by text.
  LogContent copy = c;
  copy.Own();
  EXPECT_FALSE(copy.Lent);
  EXPECT_EQ(copy.Value, "hell");
  EXPECT_EQ(copy, c);

  LogContent keyed = c;
  // Two fields are at stake, but the data names only Key, so the lent text must stay as it was.
  ASSERT_FALSE(keyed.Unmarshal(std::string{0x0a, 0x01, 'x'}));  // Key "x" only
  EXPECT_EQ(keyed.Key, "x");
  EXPECT_EQ(keyed.Text(), "hell");
  LogContent valued = c;
  // Text() prefers a lent value over Value, so decoding a Value has to drop the share; if it
  // stayed, this would still read "hell".
  ASSERT_FALSE(valued.Unmarshal(std::string{0x12, 0x02, 'a', 'b'}));  // Value "ab"
  EXPECT_EQ(valued.Text(), "ab");
  valued = c;
  // Equality looks at Text(), so a Reset that cleared Value but kept the share would fail here.
  valued.Reset();
  EXPECT_EQ(valued, LogContent{});
}

// ---------------------------------------------------------------------------
// Interoperation with the reference tools.

LogGroupList SampleList() {
  // Collects cases that are easy to get wrong in a readable form: text that needs escaping, a
  // negative time, an empty key, a tag without a value, and a record with nothing set.
  LogGroupList list;
  auto g1 = std::make_shared<LogGroup>();
  g1->Logs.push_back(MakeLog(1700000000123, {{"content", "hello \"world\"\n"}, {"level", "INFO"}}, 456789));
  g1->Logs.push_back(MakeLog(-5, {{"", "no key"}}));
  g1->Source = "192.168.0.7";
  g1->LogTags = {MakeTag("__hostname__", "node-1"), MakeTag("env", "")};
  g1->FileName = "/var/log/app.log";
  g1->ContextFlow = "ctx-1";
  auto g2 = std::make_shared<LogGroup>();
  g2->Logs.push_back(std::make_shared<Log>());
  list.LogGroups = {g1, g2};
  return list;
}

// Hands the bytes to protoc on its standard input and returns the printed text. Error output is
// merged into that text, so a failing comparison shows what protoc complained about.
std::string RunProtocDecode(const Bytes& bytes) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessera_proto_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "body.bin";
  {
    // The inner scope closes the stream before protoc starts; otherwise bytes still in its buffer
    // would be missing from the file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string cmd = std::string("'") + TESSERA_PROTOC + "' --decode=proto.LogGroupList -I '" +
                          TESSERA_LOG_PROTO_DIR + "' log.proto < '" + in.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  // pclose waits for the command to end, so the directory is removed only after the input has been
  // read.
  const int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  // A failed run must not pass for a good one even if its text looked right, so the status is
  // added and spoils the comparison.
  if (status != 0) out += "\n(protoc exit status " + std::to_string(status) + ")";
  return out;
}

TEST(LogInteropTest, ProtocDecodesOurEncoding) {
  const LogGroupList list = SampleList();
  const std::string text = RunProtocDecode(Enc(list));
  // Fields left out of the encoding are absent from the text too: the content without a key shows
  // its Value alone, the tag env shows its Key alone, and the empty record still appears as a pair
  // of braces.
  EXPECT_EQ(text,
            "LogGroups {\n"
            "  Logs {\n"
            "    Time: 1700000000123\n"
            "    Contents {\n"
            "      Key: \"content\"\n"
            "      Value: \"hello \\\"world\\\"\\n\"\n"
            "    }\n"
            "    Contents {\n"
            "      Key: \"level\"\n"
            "      Value: \"INFO\"\n"
            "    }\n"
            "    TimeNs: 456789\n"
            "  }\n"
            "  Logs {\n"
            "    Time: -5\n"
            "    Contents {\n"
            "      Value: \"no key\"\n"
            "    }\n"
            "  }\n"
            "  Source: \"192.168.0.7\"\n"
            "  LogTags {\n"
            "    Key: \"__hostname__\"\n"
            "    Value: \"node-1\"\n"
            "  }\n"
            "  LogTags {\n"
            "    Key: \"env\"\n"
            "  }\n"
            "  FileName: \"/var/log/app.log\"\n"
            "  ContextFlow: \"ctx-1\"\n"
            "}\n"
            "LogGroups {\n"
            "  Logs {\n"
            "  }\n"
            "}\n");
}

TEST(LogInteropTest, ProtocDecodesALargeRandomList) {
  // The fixed seed gives the generator the same sequence in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(7);
  LogGroupList list;
  for (int gi = 0; gi < 4; ++gi) {
    auto g = std::make_shared<LogGroup>();
    for (int li = 0; li < 50; ++li) {
      std::vector<LogContent> cs;
      // The bound is drawn again at each test of the condition. The largest draw is 4, so a record
      // ends up with zero to four contents.
      for (int ci = 0; ci < static_cast<int>(rng() % 5); ++ci) {
        cs.push_back({"k" + std::to_string(ci), std::string(rng() % 300, static_cast<char>('a' + rng() % 26))});
      }
      std::optional<uint32_t> ns;
      if (rng() % 2) ns = static_cast<uint32_t>(rng() % 1000000);
      // All 64 random bits become the time, so negative times with ten-byte varints occur next to
      // positive ones.
      g->Logs.push_back(MakeLog(static_cast<int64_t>(rng()), std::move(cs), ns));
    }
    g->Source = "10.1.2." + std::to_string(gi);
    list.LogGroups.push_back(g);
  }
  const Bytes enc = Enc(list);
  // With 200 records the expected text cannot be written by hand, so the reference library prints
  // it from the same content.
  EXPECT_EQ(RunProtocDecode(enc), ToPb(list).DebugString());
}

TEST(LogInteropTest, WeDecodeReferenceEncoding) {
  logpb::LogGroupList ref = ToPb(SampleList());
  std::string bytes = ref.SerializeAsString();
  LogGroupList got;
  ASSERT_FALSE(got.Unmarshal(bytes));
  EXPECT_EQ(got, SampleList());
  // Also checks the conversion back from the reference, which is a separate path to the same list.
  EXPECT_EQ(got, FromPb(ref));

  // Fields of a newer schema (here: unknown fields the reference carries
  // along) are skipped at every level and leave no trace.
  auto add_unknown = [](google::protobuf::Message* m) {
    // Reflection works on the common base class, so one lambda serves all the message types. The
    // field numbers 9 to 13 lie above those the schema uses, and the five additions differ in wire
    // type: varint, length-delimited, 32-bit, 64-bit and group.
    auto* u = m->GetReflection()->MutableUnknownFields(m);
    u->AddVarint(9, 300);
    u->AddLengthDelimited(10, "future");
    u->AddFixed32(11, 7);
    u->AddFixed64(12, 8);
    u->AddGroup(13)->AddVarint(1, 2);
  };
  add_unknown(&ref);
  add_unknown(ref.mutable_loggroups(0));
  add_unknown(ref.mutable_loggroups(0)->mutable_logs(0));
  add_unknown(ref.mutable_loggroups(0)->mutable_logs(0)->mutable_contents(1));
  add_unknown(ref.mutable_loggroups(0)->mutable_logtags(0));
  std::string with_unknown = ref.SerializeAsString();
  // Makes sure the unknown fields really reached the bytes; without them the decoding below would
  // prove nothing new.
  ASSERT_GT(with_unknown.size(), bytes.size());
  LogGroupList skipped;
  ASSERT_FALSE(skipped.Unmarshal(with_unknown));
  EXPECT_EQ(skipped, SampleList());
  // Encoding again gives the bytes from before the additions, which is how keeping an unknown
  // field would be noticed.
  EXPECT_EQ(Str(Enc(skipped)), bytes);
}

TEST(LogInteropTest, CompactTextMatchesReference) {
  LogGroupList list = SampleList();
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. The nine bytes mix control characters, a two-byte UTF-8 character, a quote, a backslash,
  // a tab and a carriage return.
  list.LogGroups[0]->Logs[0]->Contents.push_back({"bytes", std::string("\x00\x01\x7f\xc3\xa9'\\\t\r", 9)});
  EXPECT_EQ(list.String(), ToPb(list).ShortDebugString());
  EXPECT_EQ(list.LogGroups[0]->String(), ToPb(list).loggroups(0).ShortDebugString());
  EXPECT_EQ(list.LogGroups[0]->Logs[0]->String(), ToPb(list).loggroups(0).logs(0).ShortDebugString());
  // A literal expectation, so that the text form is not judged by the reference alone.
  EXPECT_EQ(list.LogGroups[0]->LogTags[0]->String(), "Key: \"__hostname__\" Value: \"node-1\"");
  EXPECT_EQ(LogContent{}.String(), "");
  EXPECT_EQ(list.LogGroups[1]->String(), "Logs { }");
}

// ---------------------------------------------------------------------------
// Decoding.

TEST(LogDecodingTest, SkipsUnknownFieldsOfEveryWireType) {
  // Record: Time 3, then unknown fields 9 (length-delimited), 10 (varint),
  // 11 (64-bit), 12 (32-bit), 13 (a group holding a varint), then TimeNs.
  Bytes in = B({0x08, 0x03, 0x4A, 0x02, 'x', 'y', 0x50, 0x96, 0x01, 0x59, 1,    2,    3,    4,    5,    6,
                7,    8,    0x65, 1,    2,   3,   4,    0x6B, 0x08, 0x01, 0x6C, 0x1D, 0x02, 0x00, 0x00, 0x00});
  // A one-byte tag is the field number times 8 plus the wire type: 0x4A is 9 * 8 + 2 and 0x65 is
  // 12 * 8 + 5. 0x6B opens group 13 and 0x6C closes it; the field inside must not be taken for one
  // of the record's own.
  Log got;
  ASSERT_FALSE(got.Unmarshal(in));
  EXPECT_EQ(got, *MakeLog(3, {}, 2));
  // Two bytes for Time and five for TimeNs: the skipped fields do not count towards the size.
  EXPECT_EQ(got.Size(), 7);

  LogContent c;
  // The unknown field comes first, so skipping one byte too many or too few would lose the key
  // behind it.
  ASSERT_FALSE(c.Unmarshal(B({0x4A, 0x03, 'a', 'b', 'c', 0x0A, 0x01, 'k'})));
  EXPECT_EQ(c, (LogContent{"k", ""}));
}

TEST(LogDecodingTest, DoesNotResetAndLaterValuesWin) {
  Log l;
  l.Contents.push_back({"first", ""});
  // Time occurs twice, as 5 and then 7, and the later one stays. The content is appended behind
  // the one already present.
  ASSERT_FALSE(l.Unmarshal(B({0x08, 0x05, 0x12, 0x03, 0x0A, 0x01, 'a', 0x08, 0x07})));
  EXPECT_EQ(l.Time, 7);
  ASSERT_EQ(l.Contents.size(), 2u);
  EXPECT_EQ(l.Contents[1].Key, "a");

  LogGroup g;
  // Source and Logs alternate here. A record between the two Source fields does not disturb the
  // overwriting, and the records keep their order.
  ASSERT_FALSE(g.Unmarshal(B({0x12, 0x01, 'x', 0x0A, 0x00, 0x12, 0x02, 'y', 'z', 0x0A, 0x02, 0x08, 0x01})));
  EXPECT_EQ(g.Source, "yz");
  ASSERT_EQ(g.Logs.size(), 2u);
  EXPECT_EQ(g.Logs[1]->Time, 1);

  g.Reset();
  EXPECT_EQ(g, LogGroup{});
  l.Reset();
  EXPECT_EQ(l, Log{});
}

struct DecodeErrorCase {
  const char* name;
  int message;  // 0 LogContent, 1 Log, 2 LogTag, 3 LogGroup, 4 LogGroupList
  Bytes in;
  std::string error;
};

// Decodes into a new temporary message each time, so cases cannot affect each other; the decoded
// fields are dropped and only the error is returned.
kit::Error DecodeAs(int message, const Bytes& in) {
  switch (message) {
    case 0:
      return LogContent{}.Unmarshal(in);
    case 1:
      return Log{}.Unmarshal(in);
    case 2:
      return LogTag{}.Unmarshal(in);
    case 3:
      return LogGroup{}.Unmarshal(in);
    default:
      return LogGroupList{}.Unmarshal(in);
  }
}

TEST(LogDecodingTest, ErrorTexts) {
  // The negative tag case is the varint 2^34. Shifted right by 3 it is 2^31, which is -2147483648
  // as a 32-bit number; the wire type printed is the whole varint. In "end wraps negative" the
  // length is 2^63 - 1, positive by itself, and only adding the current position overflows.
  // "length past end" is 2^31 - 2, which adds up without overflow but exceeds the input. The
  // overflow cases use eleven bytes, one more than a 64-bit varint can have.
  const std::vector<DecodeErrorCase> cases = {
      {"end group LogContent", 0, B({0x0C}), "proto: LogContent: wiretype end group for non-group"},
      {"end group Log", 1, B({0x0C}), "proto: Log: wiretype end group for non-group"},
      {"end group LogTag", 2, B({0x0C}), "proto: LogTag: wiretype end group for non-group"},
      {"end group LogGroup", 3, B({0x0C}), "proto: LogGroup: wiretype end group for non-group"},
      {"end group LogGroupList", 4, B({0x0C}), "proto: LogGroupList: wiretype end group for non-group"},
      {"illegal tag 0", 1, B({0x00}), "proto: Log: illegal tag 0 (wire type 0)"},
      {"illegal tag 0 wt2", 3, B({0x02}), "proto: LogGroup: illegal tag 0 (wire type 2)"},
      {"illegal tag 0 content", 0, B({0x01}), "proto: LogContent: illegal tag 0 (wire type 1)"},
      // Field number 2^31 becomes negative as a 32-bit number.
      {"illegal negative tag", 4, B({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: LogGroupList: illegal tag -2147483648 (wire type 17179869184)"},
      {"wrong wt Key", 0, B({0x08, 0x01}), "proto: wrong wireType = 0 for field Key"},
      {"wrong wt Value", 2, B({0x15, 0, 0, 0, 0}), "proto: wrong wireType = 5 for field Value"},
      {"wrong wt Time", 1, B({0x0A, 0x00}), "proto: wrong wireType = 2 for field Time"},
      {"wrong wt Contents", 1, B({0x10, 0x01}), "proto: wrong wireType = 0 for field Contents"},
      {"wrong wt TimeNs", 1, B({0x18, 0x01}), "proto: wrong wireType = 0 for field TimeNs"},
      {"wrong wt Logs", 3, B({0x08, 0x01}), "proto: wrong wireType = 0 for field Logs"},
      {"wrong wt Source", 3, B({0x10, 0x01}), "proto: wrong wireType = 0 for field Source"},
      {"wrong wt LogTags", 3, B({0x1D, 0, 0, 0, 0}), "proto: wrong wireType = 5 for field LogTags"},
      {"wrong wt FileName", 3, B({0x21, 0, 0, 0, 0, 0, 0, 0, 0}), "proto: wrong wireType = 1 for field FileName"},
      {"wrong wt ContextFlow", 3, B({0x2B}), "proto: wrong wireType = 3 for field ContextFlow"},
      {"wrong wt LogGroups", 4, B({0x08, 0x00}), "proto: wrong wireType = 0 for field LogGroups"},
      {"string ends early", 0, B({0x0A, 0x05, 'a', 'b'}), "unexpected EOF"},
      {"message ends early", 3, B({0x0A, 0x03, 0x08}), "unexpected EOF"},
      {"no length", 2, B({0x0A}), "unexpected EOF"},
      {"tag cut", 1, B({0x88}), "unexpected EOF"},
      {"time cut", 1, B({0x08, 0xFF}), "unexpected EOF"},
      {"timens cut", 1, B({0x1D, 1, 2, 3}), "unexpected EOF"},
      {"tag overflow", 1, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"time overflow", 1, B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: integer overflow"},
      {"negative length", 0, B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"end wraps negative", 4, B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: negative length found during unmarshaling"},
      {"length past end", 4, B({0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0x07}), "unexpected EOF"},
      // An element's error comes back unchanged.
      {"nested error", 4, B({0x0A, 0x04, 0x0A, 0x02, 0x0A, 0x00}), "proto: wrong wireType = 2 for field Time"},
      {"nested end group", 3, B({0x0A, 0x01, 0x0C}), "proto: Log: wiretype end group for non-group"},
      // Unknown fields.
      {"unknown string cut", 1, B({0x4A, 0x05, 'a'}), "unexpected EOF"},
      {"unknown fixed64 cut", 1, B({0x49, 1, 2}), "unexpected EOF"},
      {"unknown fixed32 cut", 0, B({0x4D, 1}), "unexpected EOF"},
      {"unknown varint cut", 2, B({0x48, 0x80}), "unexpected EOF"},
      {"unknown varint overflow", 2, B({0x48, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"unknown wire type 6", 3, B({0x4E}), "proto: illegal wireType 6"},
      {"unknown wire type 7", 4, B({0x4F}), "proto: illegal wireType 7"},
      {"unknown group unclosed", 1, B({0x4B, 0x08, 0x01}), "unexpected EOF"},
      {"unknown negative length", 1, B({0x4A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"unknown end wraps", 1, B({0x4A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : cases) {
    kit::Error err = DecodeAs(c.message, c.in);
    // Stops at the first input that decodes without an error, since there would be no message to
    // compare.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
  // The shared errors must also be recognisable by kit::Is, so that callers need not compare
  // texts.
  EXPECT_TRUE(kit::Is(DecodeAs(0, B({0x0A, 0x05})), ErrUnexpectedEOF));
  EXPECT_TRUE(kit::Is(DecodeAs(1, B({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})),
                      ErrIntOverflow));
}

TEST(LogDecodingTest, FieldsBeforeAnErrorStay) {
  Log l;
  // Time 9 and a content with an empty key are complete before 0x0C, an end-group tag with no
  // group open, stops the decoding.
  kit::Error err = l.Unmarshal(B({0x08, 0x09, 0x12, 0x02, 0x0A, 0x00, 0x0C}));
  EXPECT_EQ(err.Message(), "proto: Log: wiretype end group for non-group");
  EXPECT_EQ(l.Time, 9);
  ASSERT_EQ(l.Contents.size(), 1u);

  // An element whose length runs past the input is not added.
  LogGroup g;
  // The second length claims 5 bytes where one is left. That is found before an element is made,
  // so only the empty first record is in the group.
  err = g.Unmarshal(B({0x0A, 0x00, 0x0A, 0x05, 0x08}));
  EXPECT_EQ(err.Message(), "unexpected EOF");
  EXPECT_EQ(g.Logs.size(), 1u);
  // An element whose own decoding fails stays with what it decoded.
  err = g.Unmarshal(B({0x0A, 0x03, 0x08, 0x04, 0x0C}));
  EXPECT_EQ(err.Message(), "proto: Log: wiretype end group for non-group");
  // The group still holds the record from the call before, so the failing one lands at index 1.
  // Its Time was read before the stray end-group tag.
  ASSERT_EQ(g.Logs.size(), 2u);
  EXPECT_EQ(g.Logs[1]->Time, 4);
}

TEST(LogDecodingTest, EveryTruncationAndCorruptionFailsCleanly) {
  // Every prefix and every single-byte change of a valid encoding either
  // decodes or reports an error; the sanitizer builds catch stray reads.
  const Bytes enc = Enc(SampleList());
  // The result is ignored because either outcome is right: a cut between two groups, or before the
  // first, leaves a shorter valid list.
  for (size_t n = 0; n < enc.size(); ++n) {
    LogGroupList l;
    (void)l.Unmarshal(std::span<const uint8_t>(enc.data(), n));
  }
  std::mt19937 rng(3);
  for (size_t pos = 0; pos < enc.size(); ++pos) {
    for (int k = 0; k < 8; ++k) {
      Bytes bad = enc;
      // The random byte can equal the old one, in which case the input is simply the valid
      // encoding again.
      bad[pos] = static_cast<uint8_t>(rng());
      LogGroupList l;
      if (!l.Unmarshal(bad)) {
        // Whatever decoded must encode consistently.
        EXPECT_EQ(l.Size(), static_cast<int64_t>(Enc(l).size()));
      }
    }
  }
}

TEST(LogMessageTest, GettersAndEquality) {
  Log l;
  // GetTimeNs gives 0 for an unset field, so it cannot tell unset from zero; GetOptionalTimeNs
  // can.
  EXPECT_EQ(l.GetTimeNs(), 0u);
  EXPECT_FALSE(l.GetOptionalTimeNs().has_value());
  l.OptionalTimeNs = Log_TimeNs{5};
  EXPECT_EQ(l.GetTimeNs(), 5u);

  // Unset and zero TimeNs differ.
  Log a, b;
  b.OptionalTimeNs = Log_TimeNs{0};
  EXPECT_NE(a, b);

  // Groups compare records by value.
  LogGroup g1, g2;
  // The two records are separate objects with equal content, so a comparison of pointers would
  // report the groups as different. Changing the record of g2 later leaves g1 alone for the same
  // reason.
  g1.Logs.push_back(MakeLog(1, {{"k", "v"}}));
  g2.Logs.push_back(MakeLog(1, {{"k", "v"}}));
  EXPECT_EQ(g1, g2);
  g2.Logs[0]->Contents[0].Value = "w";
  EXPECT_NE(g1, g2);
}

}  // namespace
}  // namespace proto
