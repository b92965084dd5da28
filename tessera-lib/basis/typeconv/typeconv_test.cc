/*
 * Checks the conversion from end to end and its time encoding on its own. Described records of two
 * layouts serve as targets and sources, and most conversion tests build a dynamic value, convert
 * it and compare fields or the exact error text. The timestamp tests pin the bit layout with
 * computed numbers and set the host zone where the result depends on it. Others drive an Unfolder
 * by hand, reuse one Converter across a failure, and run the shared pool from several threads.
 */
#include "basis/typeconv/typeconv.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "typeconv/time.h"
#include "basis/typeconv/timestamp.h"
#include "typeconv/tz_for_test.h"

namespace typeconv_test {

struct Ident {
  uint64_t hi = 0;
  uint64_t lo = 0;
};
BRISA_DESCRIBE_BEGIN(Ident, "typeconv_test.Ident")
  BRISA_FIELD(hi, R"(struct:"hi")")
  BRISA_FIELD(lo, R"(struct:"lo")")
BRISA_DESCRIBE_END()

struct Common {
  std::string source;
};
BRISA_DESCRIBE_BEGIN(Common, "typeconv_test.Common")
  BRISA_FIELD(source, R"(struct:"source")")
BRISA_DESCRIBE_END()

struct Rec {
  // Tagged ",inline" below, so its source key sits at the top level of the object, where OldRec
  // has a plain field of that name.
  Common common;
  std::string id;
  int64_t offset = 0;
  uint8_t small = 0;
  int32_t delta = 0;
  double ratio = 0;
  bool flag = false;
  Ident ident;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  std::optional<int64_t> opt;
  brisa::Value extra;
  typeconv::Time timestamp;
  kit::Duration ttl{0};
  // Tagged "-", so neither direction may touch it; the initial text shows whether a conversion
  // did.
  std::string hidden = "kept";
  // Described with an empty tag, so its key is the field's own name.
  std::string untagged;
};
BRISA_DESCRIBE_BEGIN(Rec, "typeconv_test.Rec")
  BRISA_FIELD(common, R"(struct:",inline")")
  BRISA_FIELD(id, R"(struct:"id")")
  BRISA_FIELD(offset, R"(struct:"offset")")
  BRISA_FIELD(small, R"(struct:"small")")
  BRISA_FIELD(delta, R"(struct:"delta")")
  BRISA_FIELD(ratio, R"(struct:"ratio")")
  BRISA_FIELD(flag, R"(struct:"flag")")
  BRISA_FIELD(ident, R"(struct:"ident")")
  BRISA_FIELD(tags, R"(struct:"tags")")
  BRISA_FIELD(counts, R"(struct:"counts")")
  BRISA_FIELD(opt, R"(struct:"opt")")
  BRISA_FIELD(extra, R"(struct:"extra")")
  BRISA_FIELD(timestamp, R"(struct:"timestamp")")
  BRISA_FIELD(ttl, R"(struct:"ttl")")
  BRISA_FIELD(hidden, R"(struct:"-")")
  BRISA_FIELD(untagged, "")
BRISA_DESCRIBE_END()

// Another layout of the same data, as an older program kept it.
struct OldRec {
  std::string source;
  int64_t offset = 0;
  typeconv::Time timestamp;
  // A typed list here but a dynamic value in Rec, so converting between the two records crosses
  // both kinds of target.
  std::vector<int32_t> extra;
};
BRISA_DESCRIBE_BEGIN(OldRec, "typeconv_test.OldRec")
  BRISA_FIELD(source, R"(struct:"source")")
  BRISA_FIELD(offset, R"(struct:"offset")")
  BRISA_FIELD(timestamp, R"(struct:"timestamp")")
  BRISA_FIELD(extra, R"(struct:"extra")")
BRISA_DESCRIBE_END()

}  // namespace typeconv_test

namespace typeconv {
namespace {

using brisa::Value;
using typeconv_test::OldRec;
using typeconv_test::Rec;

// Builds the array form by hand, so that tests do not rely on FoldTimestamp to check what it
// produces.
Value Folded(uint64_t bits, uint64_t seconds) { return Value(Value::Array{Value(bits), Value(seconds)}); }

TEST(TimestampBitsTest, UTC) {
  Time t = Time::Unix(1714961730, 987654321, Zone::UTC());
  auto [bits, seconds] = TimestampToBits(t);
  // Adding works like the bitwise or in the code, as a nanosecond count below 2^32 cannot reach
  // the zone field.
  EXPECT_EQ(bits, (uint64_t{0xFFFF} << 32) + 987654321);
  EXPECT_EQ(seconds, 1714961730u);
  kit::Result<Time> back = BitsToTimestamp(bits, seconds);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(TimestampBitsTest, ZoneOfEightHoursEast) {
  Time t = Time::Unix(1714961730, 123, Zone::Fixed("", 8 * 3600));
  auto [bits, seconds] = TimestampToBits(t);
  // Eight hours are 480 minutes.
  EXPECT_EQ(bits, (uint64_t{480} << 32) + 123);
  {
    // POSIX zone strings count hours west of UTC as positive, hence the minus sign for a zone to
    // the east.
    ScopedTZ tz("CST-8");  // the host is at +08:00 too: the local zone
    kit::Result<Time> back = BitsToTimestamp(bits, seconds);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equal(t));
    EXPECT_EQ(back->zone().kind(), Zone::Kind::kLocal);
  }
  {
    // The local offset is now 0 and does not match 480, so the same two numbers give a fixed zone
    // of 28800 seconds.
    ScopedTZ tz("UTC0");
    kit::Result<Time> back = BitsToTimestamp(bits, seconds);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equal(t));
    EXPECT_EQ(back->zone(), Zone::Fixed("", 28800));
  }
}

TEST(TimestampBitsTest, Zones) {
  ScopedTZ tz("UTC0");
  // +10:00 is a fixed zone of 36000 seconds.
  kit::Result<Time> t = BitsToTimestamp((uint64_t{600} << 32) | 5, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->zone(), Zone::Fixed("", 36000));
  EXPECT_EQ(t->Nanosecond(), 5);
  // West of UTC: the field holds the minutes as a signed 16-bit number.
  auto [bits, seconds] = TimestampToBits(Time::Unix(-5, 0, Zone::Fixed("", -(3 * 3600 + 1800))));
  // The two's complement of 210 in 16 bits: 65535 - 210 + 1 = 65326, which stands for -210
  // minutes.
  EXPECT_EQ(bits >> 32, 0xFFFFu - 210 + 1);
  EXPECT_EQ(seconds, static_cast<uint64_t>(int64_t{-5}));
  t = BitsToTimestamp(bits, seconds);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixSeconds(), -5);
  EXPECT_EQ(t->Offset(), -(3 * 3600 + 1800));
  // Zone field 0 is the local zone.
  t = BitsToTimestamp(7, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->zone().kind(), Zone::Kind::kLocal);
  // Offsets that do not fit, and -1 minute, are written as 0.
  EXPECT_EQ(TimestampToBits(Time::Unix(0, 0, Zone::Fixed("", -60))).first >> 32, 0u);
  // One minute below the smallest signed 16-bit value, while the next line uses the largest value
  // that still fits.
  EXPECT_EQ(TimestampToBits(Time::Unix(0, 0, Zone::Fixed("", -32769 * 60))).first >> 32, 0u);
  EXPECT_EQ(TimestampToBits(Time::Unix(0, 0, Zone::Fixed("", 32767 * 60))).first >> 32, 32767u);
  // Nanoseconds of a second or more carry into the seconds.
  t = BitsToTimestamp((uint64_t{0xFFFF} << 32) | 2500000000u, 10);
  ASSERT_TRUE(t);
  // 2500000000 nanoseconds are 2 whole seconds and 500000000 over, so 10 becomes 12.
  EXPECT_EQ(t->UnixSeconds(), 12);
  EXPECT_EQ(t->Nanosecond(), 500000000);
}

TEST(TimestampBitsTest, TooManyBits) {
  kit::Result<Time> t = BitsToTimestamp(uint64_t{1} << 56, 0x2a);
  ASSERT_FALSE(t);
  // 2^56 in hexadecimal is a 1 followed by 14 zeros.
  EXPECT_EQ(t.error().Message(), "invalid timestamp [100000000000000, 2a]");
  // The largest accepted value has every lower bit set: the zone field reads as UTC, and bits 48
  // to 55 play no part.
  EXPECT_TRUE(BitsToTimestamp((uint64_t{1} << 56) - 1, 0));  // other high bits are ignored
}

TEST(ConvertTest, DynamicValueIntoRecord) {
  Value src;
  src["source"] = "/var/log/a.log";
  src["id"] = "1-2-3";
  src["offset"] = 1024.0;  // numbers of an old document decoded as floats
  src["small"] = int64_t{200};
  // A number kept as text takes the parsing branch of Fold and arrives as the integer -7.
  src["delta"] = brisa::Number{"-7"};
  src["ratio"] = int64_t{3};
  src["flag"] = true;
  // The largest uint64_t, which neither int64_t nor double can hold exactly, so it has to travel
  // as an unsigned event.
  src["ident"]["hi"] = uint64_t{18446744073709551615u};
  src["ident"]["lo"] = 2.0;
  src["tags"] = Value::Array{"a", "b"};
  src["counts"]["x"] = int64_t{1};
  src["opt"] = int64_t{5};
  // The target field is itself dynamic, so the whole subtree, null included, must be rebuilt
  // unchanged.
  src["extra"]["nested"] = Value::Array{int64_t{1}, nullptr, "z"};
  src["timestamp"] = Folded((uint64_t{0xFFFF} << 32) | 5, 1714961730);
  src["ttl"] = int64_t{-1};
  src["hidden"] = "overwritten?";
  src["untagged"] = "by its own name";
  // No field has this key. Its nested containers must be passed over as a unit for the conversion
  // to end in the right place.
  src["unknown"]["deep"] = Value::Array{Value::Object{}};

  Rec r;
  // Old contents show that a converted list or map replaces what was there and does not add to it.
  r.tags = {"old"};
  r.counts["stale"] = 9;
  kit::Error err = Convert(&r, src);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.common.source, "/var/log/a.log");
  EXPECT_EQ(r.id, "1-2-3");
  EXPECT_EQ(r.offset, 1024);
  EXPECT_EQ(r.small, 200);
  EXPECT_EQ(r.delta, -7);
  EXPECT_EQ(r.ratio, 3.0);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ident.hi, 18446744073709551615u);
  EXPECT_EQ(r.ident.lo, 2u);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.counts, (std::map<std::string, int64_t>{{"x", 1}}));
  EXPECT_EQ(r.opt, 5);
  EXPECT_EQ(r.extra, src["extra"]);
  EXPECT_EQ(r.timestamp, Time::Unix(1714961730, 5, Zone::UTC()));
  EXPECT_EQ(r.ttl, kit::Duration(-1));
  EXPECT_EQ(r.hidden, "kept");
  EXPECT_EQ(r.untagged, "by its own name");
}

// A null in the source clears an optional or a list, while a key that is absent leaves its field
// as it was.
TEST(ConvertTest, NilEmptiesAndAbsentKeysKeep) {
  Rec r;
  r.opt = 3;
  r.id = "keep me";
  r.tags = {"x"};
  Value src;
  src["opt"] = nullptr;
  src["tags"] = nullptr;
  ASSERT_TRUE(Convert(&r, src).ok());
  EXPECT_FALSE(r.opt.has_value());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.id, "keep me");
}

TEST(ConvertTest, BadValuesFailClearly) {
  struct Case {
    const char* key;
    Value value;
    std::string want;
  };
  // Several rows sit right at a limit: 256 is one more than uint8 holds, and 9223372036854775808
  // is one more than int64 holds. A timestamp array of one or three elements fails on its
  // announced length, before an element is read, whereas the array of two strings passes that
  // check and fails at its first element.
  const Case cases[] = {
      {"small", Value(int64_t{256}), "cannot store 256 in uint8"},
      {"ident", Value(Value::Object{{"hi", Value(int64_t{-1})}}), "cannot store -1 in uint64"},
      {"offset", Value(uint64_t{9223372036854775808u}), "cannot store 9223372036854775808 in int64"},
      {"offset", Value(1.5), "cannot store 1.5 in int64"},
      {"offset", Value("12"), "unexpected string value received"},
      {"id", Value(int64_t{12}), "unexpected number value received"},
      {"flag", Value("yes"), "unexpected string value received"},
      {"id", Value(Value::Array{}), "unexpected array start"},
      {"tags", Value(Value::Object{}), "unexpected object start"},
      {"ident", Value(true), "unexpected bool value received"},
      {"timestamp", Value(nullptr), "unexpected nil value received"},
      {"timestamp", Value(true), "unexpected bool value received"},
      {"timestamp", Value(Value::Object{}), "unexpected object start"},
      {"timestamp", Value(Value::Array{int64_t{1}, int64_t{2}, int64_t{3}}), "3 is no valid encoded timestamp length"},
      {"timestamp", Value(Value::Array{Value(uint64_t{1} << 56), Value(int64_t{0})}),
       "invalid timestamp [100000000000000, 0]"},
      {"timestamp", Value(Value::Array{int64_t{1}}), "1 is no valid encoded timestamp length"},
      {"timestamp", Value(Value::Array{Value("a"), Value("b")}),
       "Unexpected string 'a' when trying to unfold a timestamp"},
  };
  for (const Case& c : cases) {
    // A new record and a source with a single key for each case, so the error can come only from
    // that key.
    Rec r;
    Value src;
    src[c.key] = c.value;
    kit::Error err = Convert(&r, src);
    ASSERT_FALSE(err.ok()) << c.key << " " << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
  // Only objects make records.
  Rec r;
  // The root follows the same rule as a field: text cannot fill a record.
  EXPECT_EQ(Convert(&r, Value("text")).Message(), "unexpected string value received");
}

TEST(ConvertTest, TimestampFromText) {
  ScopedTZ tz("UTC0");
  Rec r;
  Value src;
  src["timestamp"] = "2024-05-06T10:15:30.5+08:00";
  ASSERT_TRUE(Convert(&r, src).ok());
  // 10:15:30.5 at +08:00 is 02:15:30.5 UTC, the instant 1714961730 plus half a second.
  EXPECT_TRUE(r.timestamp.Equal(Time::Unix(1714961730, 500000000, Zone::UTC())));
  EXPECT_EQ(r.timestamp.Offset(), 8 * 3600);

  // Without an offset the text is refused and the time is the zero time.
  src["timestamp"] = "2024-05-06T10:15:30";
  kit::Error err = Convert(&r, src);
  EXPECT_EQ(err.Message(), "parsing time \"2024-05-06T10:15:30\" as RFC 3339: missing zone offset");
  // The record still held the time of the first conversion, so this shows that refused text resets
  // the field.
  EXPECT_TRUE(r.timestamp.IsZero());
}

TEST(ConvertTest, TimestampEventsOutOfPlace) {
  // Event sequences no walker of a well-formed value produces, told by hand.
  Time t;
  Unfolder u;
  u.Register(brisa::rt::TypeOf<Time>(), UnfoldTimestamp);
  // No Folder takes part here; the test makes the visitor calls itself.
  ASSERT_TRUE(u.SetTarget(brisa::rt::TypeOf<Time>(), &t).ok());
  ASSERT_TRUE(u.OnArrayStart(-1, BaseType::kUint64).ok());  // unknown length is fine
  ASSERT_TRUE(u.OnUint(1).ok());
  // A signed number is accepted in an array announced as unsigned, since OnInt hands it on to
  // OnUint.
  ASSERT_TRUE(u.OnInt(2).ok());
  // Both numbers have been read by now. This event and the three after it are refused without a
  // change of state, so the finish below still succeeds.
  EXPECT_EQ(u.OnUint(3).Message(), "unexpected number '3' in timestamp array");
  EXPECT_EQ(u.OnArrayStart(2, BaseType::kAny).Message(), "unexpected array");
  EXPECT_EQ(u.OnKey("k").Message(), "unexpected string value received");
  EXPECT_EQ(u.OnObjectFinished().Message(), "unexpected object close");
  ASSERT_TRUE(u.OnArrayFinished().ok());
  EXPECT_TRUE(u.Complete());
  // The first number, 1, is the bits word and gives nanosecond 1 with zone field 0; the second
  // gives the seconds.
  EXPECT_EQ(t.UnixSeconds(), 2);
  EXPECT_EQ(t.Nanosecond(), 1);
  // Once the target is complete the Unfolder itself refuses events, with a message of its own.
  EXPECT_EQ(u.OnInt(1).Message(), "value received after the target was complete");

  // An array of unknown length that ends early.
  ASSERT_TRUE(u.SetTarget(brisa::rt::TypeOf<Time>(), &t).ok());
  ASSERT_TRUE(u.OnArrayStart(-1, BaseType::kUint64).ok());
  ASSERT_TRUE(u.OnUint(1).ok());
  // Only one number came. The unknown length let the array start, so the missing number shows only
  // at the close.
  EXPECT_EQ(u.OnArrayFinished().Message(), "unexpected timestamp array closed");
  // Complete despite the error, because OnArrayFinished calls Done before it checks its state.
  EXPECT_TRUE(u.Complete());
}

TEST(ConvertTest, RecordToRecordKeepsTheZone) {
  OldRec old;
  old.source = "/a";
  old.offset = 7;
  // Two hours west is -120 minutes, a negative zone field on the way through.
  old.timestamp = Time::Unix(100, 42, Zone::Fixed("", -7200));
  old.extra = {1, 2};
  Rec r;
  ASSERT_TRUE(Convert(&r, old).ok());
  EXPECT_EQ(r.common.source, "/a");
  EXPECT_EQ(r.offset, 7);
  EXPECT_TRUE(r.timestamp.Equal(old.timestamp));
  EXPECT_EQ(r.timestamp.Offset(), -7200);
  EXPECT_EQ(r.extra, Value(Value::Array{int64_t{1}, int64_t{2}}));

  // And back, through a dynamic value.
  Value v;
  ASSERT_TRUE(Convert(&v, r).ok());
  EXPECT_EQ(*v.Find("source"), Value("/a"));
  // The skipped field leaves no key at all, not even one with a null.
  EXPECT_EQ(v.Find("hidden"), nullptr);
  // -120 minutes in 16 bits is 65535 - 120 + 1 = 65416.
  EXPECT_EQ(*v.Find("timestamp"), Folded((uint64_t{0xFFFF - 120 + 1} << 32) | 42, 100));
  OldRec again;
  // The dynamic value also carries keys that OldRec lacks, such as id and ttl; they are ignored.
  ASSERT_TRUE(Convert(&again, v).ok());
  EXPECT_EQ(again.timestamp, old.timestamp);
  EXPECT_EQ(again.extra, old.extra);
}

TEST(ConverterTest, RebuiltAfterAFailure) {
  Converter c;
  Rec r;
  Value bad;
  // -1 does not fit the uint8_t field, so the walk fails partway through an open object.
  bad["small"] = int64_t{-1};
  EXPECT_FALSE(c.Convert(brisa::rt::TypeOf<Rec>(), &r, brisa::rt::TypeOf<Value>(), &bad).ok());
  // The failed call has dropped both halves; the next Convert has to build them again before it
  // can succeed.
  EXPECT_FALSE(c.Ready());
  Value good;
  good["small"] = int64_t{1};
  EXPECT_TRUE(c.Convert(brisa::rt::TypeOf<Rec>(), &r, brisa::rt::TypeOf<Value>(), &good).ok());
  EXPECT_TRUE(c.Ready());
  EXPECT_EQ(r.small, 1);
}

TEST(ConverterTest, UnsupportedTargets) {
  std::function<void()> fn;
  Value v;
  // The source is a null dynamic value, which folds without trouble, so the error is about the
  // target type.
  EXPECT_EQ(Convert(&fn, v).Message(), "unsupported type func");
  std::map<int64_t, int64_t> by_number;
  EXPECT_EQ(Convert(&by_number, v).Message(), "unsupported type map[int64]int64");
}

TEST(ConverterTest, ConcurrentConversions) {
  std::vector<std::thread> threads;
  // One slot for each thread, allocated up front, so the threads write to separate elements and
  // need no lock. With vector<bool> neighbouring slots could share a byte.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &ok] {
      for (int n = 0; n < 200; ++n) {
        Value src;
        // n stays below 200, so each pair of thread and round gives its own offset; a result mixed
        // up between converters would fail the comparison below.
        src["offset"] = int64_t{i * 1000 + n};
        src["timestamp"] = Folded(uint64_t{0xFFFF} << 32, static_cast<uint64_t>(n));
        Rec r;
        if (Convert(&r, src).ok() && r.offset == i * 1000 + n && r.timestamp.UnixSeconds() == n) ++ok[i];
      }
    });
  }
  // The counts may be read only after all threads are joined.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 200);
}

}  // namespace
}  // namespace typeconv
