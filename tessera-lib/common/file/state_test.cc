/*
 * Exercises the read state of a log file from creation to storage: how its key is built, its JSON
 * text, its packed form in memory, and the conversion of entries from an older registry. Most
 * tests start from `Sample()`, a state with nearly every field set to a distinct value, change a
 * few fields and compare the result through `ExpectSameState` or field by field. The JSON tests go
 * out through `JsonString` or `EncodeStateJSON` and back through `DecodeStateJSON`; the packed
 * tests go through `PackedState` and `Unpack`. Old entries enter as a dynamic `Value` and become a
 * `State` through `typeconv::Convert`. Tests that check a decoded time offset first pin the local
 * zone with `ScopedTZ`, so the result does not depend on the machine.
 */
#include "common/file/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "typeconv/tz_for_test.h"
#include "basis/typeconv/typeconv.h"
#include "brisa/api.h"
#include "brisa/describe.h"
#include "brisa/value.h"
#include "common/config.h"
#include "common/file/identifier.h"

namespace file {
namespace {

using brisa::Value;

// Builds file information by hand, without touching the disk. The octal mode 0100644 is a regular
// file with rw-r--r-- permissions, which `TextForms` later expects as "-rw-r--r--" next to size
// 12. Each call makes a new object, so two results are never equal as pointers even for the same
// identity.
std::shared_ptr<const FileInfo> InfoWithIdentity(StateOS id) {
  SysInfo sys;
  sys.mode = 0100644;
  sys.size = 12;
  return std::make_shared<const FileInfo>("a.log", sys, id);
}

TEST(StateIdentifierTest, Keys) {
  struct Case {
    // The name asked for; an empty one must resolve to "native", which is why `want_name` is kept
    // apart from it.
    std::string name;
    std::string multi;
    std::string want_id;
    std::string want_name;
  };
  // The key is the identity as text: "native" uses all three numbers, "inode_only" leaves the
  // volume out. A non-empty collection id goes in front with "@", so identity {1, 2, 3} with "r1"
  // gives "r1@1-2-3" or "r1@1-2", and the same file read under two collection ids gets two keys.
  const Case cases[] = {
      {"native", "", "1-2-3", "native"},
      {"", "", "1-2-3", "native"},
      {"inode_only", "", "1-2", "inode_only"},
      {"native", "r1", "r1@1-2-3", "native"},
      {"inode_only", "r1", "r1@1-2", "inode_only"},
  };
  for (const Case& c : cases) {
    kit::Result<std::shared_ptr<const StateIdentifier>> ident = NewStateIdentifier(c.name);
    // Stops the test here on failure, because the result is dereferenced below.
    ASSERT_TRUE(ident) << c.name;
    State s;
    s.FileStateOS = StateOS{1, 2, 3};
    s.MultiCollectsId = c.multi;
    auto [id, name] = (*ident)->GenerateID(s);
    EXPECT_EQ(id, c.want_id);
    EXPECT_EQ(name, c.want_name);
  }
  // A name that is not known is an error carrying that name; it does not fall back to the default
  // as the empty name does.
  kit::Result<std::shared_ptr<const StateIdentifier>> bad = NewStateIdentifier("inode");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown state identifier: inode");
}

TEST(StateOSTest, Texts) {
  // The index is 7 * 2^32 + 9, so the shift yields 7 as the high half and the mask yields 9 as the
  // low half. Different values in the two halves would expose a swap.
  StateOS id = StateOS::FromIndex((uint64_t{7} << 32) | 9, 2049);
  EXPECT_EQ(id, (StateOS{7, 9, 2049}));
  EXPECT_EQ(id.String(), "7-9-2049");
  EXPECT_EQ(id.InodeString(), "7-9");
  EXPECT_TRUE(id.IsSame(StateOS{7, 9, 2049}));
  // Same file index on another volume: a different file, since an index is unique only within its
  // volume.
  EXPECT_FALSE(id.IsSame(StateOS{7, 9, 2050}));
}

TEST(NewStateTest, FillsFromInformationAndSettings) {
  // Taken before the call, as the lower bound for the timestamp that `NewState` sets from the
  // clock.
  typeconv::Time before = typeconv::Time::Now();
  common::Config settings;
  // The double dereference goes through the result and then the shared pointer. Both are
  // temporaries that live until the end of this statement, so the identifier is valid during the
  // call, and the checks below must rely only on what the state itself holds.
  kit::Result<State> s = NewState(InfoWithIdentity(StateOS{1, 2, 3}), "/var/log/a.log", "", **NewStateIdentifier(""),
                                  settings.Checkpointer.CleanInactive);
  ASSERT_TRUE(s) << s.error().Message();
  // A new state starts out finished, at offset 0 and with no checksum.
  EXPECT_TRUE(s->Finished);
  EXPECT_EQ(s->FileStateOS, (StateOS{1, 2, 3}));
  EXPECT_EQ(s->Source, "/var/log/a.log");
  EXPECT_EQ(s->Id, "1-2-3");
  EXPECT_EQ(s->StateIdentifier, "native");
  // 720 hours, or 30 days, is what default settings give; the test passes the setting in and
  // expects it unchanged as the lifetime.
  EXPECT_EQ(s->TTL, std::chrono::hours(720));
  EXPECT_EQ(s->Offset, 0);
  EXPECT_TRUE(s->CheckSum.empty());
  ASSERT_NE(s->FileInfo, nullptr);
  EXPECT_EQ(s->FileInfo->Name(), "a.log");
  EXPECT_FALSE(s->Timestamp.Before(before));
  EXPECT_EQ(s->Timestamp.zone().kind(), typeconv::Zone::Kind::kLocal);

  // The identifier and the settings decide the key and lifetime.
  settings.Checkpointer.CleanInactive = std::chrono::minutes(5);
  s = NewState(InfoWithIdentity(StateOS{1, 2, 3}), "/var/log/a.log", "rule-1", **NewStateIdentifier("inode_only"),
               settings.Checkpointer.CleanInactive);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Id, "rule-1@1-2");
  EXPECT_EQ(s->StateIdentifier, "inode_only");
  EXPECT_EQ(s->MultiCollectsId, "rule-1");
  EXPECT_EQ(s->TTL, std::chrono::minutes(5));

  // Information without identity cannot make a state.
  EXPECT_FALSE(NewState(std::make_shared<const FileInfo>(), "/x", "", **NewStateIdentifier(""),
                        settings.Checkpointer.CleanInactive)
                   .ok());
  // A null pointer is refused with an error in the same way as information that has no identity.
  EXPECT_FALSE(NewState(nullptr, "/x", "", **NewStateIdentifier(""), settings.Checkpointer.CleanInactive).ok());
}

// The shared starting point of the tests below. It sets both stored fields and fields that JSON
// leaves out (`ReadPath`, `Finished`, `IsTruncate`, `JournalCheckpoint`), so a leak of the latter
// into the text would show. `MultiCollectsId` and `FileInfo` stay empty, and tests that need them
// set them.
State Sample() {
  State s;
  s.Id = "1-2-3";
  // The volume is 2^64 - 1, the largest value of the field. It would be damaged by any step that
  // went through a signed integer or a double.
  s.FileStateOS = StateOS{1, 2, 18446744073709551615u};
  s.CheckSum = "abc";
  s.Len = 1024;
  s.Source = "/var/log/a&b<c>.log";
  s.ReadPath = "/real/a.log";
  s.Offset = 4096;
  s.PackageSeq = 7;
  s.LogFileVersionTimeMs = 1714961730123;
  // 120000000 nanoseconds is .12 s, and the zone is a nameless one at +8 hours: 02:15:30 UTC is
  // written as 10:15:30.12+08:00.
  s.Timestamp = typeconv::Time::Unix(1714961730, 120000000, typeconv::Zone::Fixed("", 8 * 3600));
  s.TTL = std::chrono::hours(1);
  s.StateIdentifier = "native";
  s.Finished = true;
  s.IsTruncate = true;
  s.JournalCheckpoint = JournalCheckpoint{"c", "cursor"};
  return s;
}

TEST(StateJsonTest, ExactlyTheStoredKeysInOrder) {
  // Compares the whole text, so key names, their order and number formats are all fixed. The
  // lifetime is written in nanoseconds: one hour is 3600000000000. An empty `multi_collects_id` is
  // still written.
  EXPECT_EQ(Sample().JsonString(),
            R"({"id":"1-2-3","FileStateOS":{"idxhi":1,"idxlo":2,"vol":18446744073709551615},)"
            R"("check_sum":"abc","len":1024,"source":"/var/log/a\u0026b\u003cc\u003e.log","offset":4096,)"
            R"("package_seq":7,"log_file_version_time_ms":1714961730123,)"
            R"("timestamp":"2024-05-06T10:15:30.12+08:00","ttl":3600000000000,"identifier_name":"native",)"
            R"("multi_collects_id":""})");

  // Empty and odd values: every key stays; text is escaped, bad UTF-8 replaced.
  State s;
  s.Timestamp = typeconv::Time::Unix(0, 0, typeconv::Zone::UTC());
  s.TTL = kit::Duration(-1);
  s.Source = std::string("a\"\\\n\x01\xff\xe2\x80\xa8z", 10);
  s.MultiCollectsId = "m";
  EXPECT_EQ(s.JsonString(),
            R"({"id":"","FileStateOS":{"idxhi":0,"idxlo":0,"vol":0},"check_sum":"","len":0,)"
            R"("source":"a\"\\\n\u0001\ufffd\u2028z","offset":0,"package_seq":0,"log_file_version_time_ms":0,)"
            R"("timestamp":"1970-01-01T00:00:00Z","ttl":-1,"identifier_name":"","multi_collects_id":"m"})");
}

// Reads the type description rather than encoded text. The "json" and "struct" tags of a field
// must agree, because JSON decoding and the conversion of old entries have to find a field under
// the same key. A tag of "-" marks a field that is not stored.
TEST(StateJsonTest, DescriptionCarriesTheSameKeys) {
  const brisa::rt::TypeRecord* t = brisa::rt::TypeOf<State>();
  std::vector<std::string> stored;
  for (size_t i = 0; i < t->NumField(); ++i) {
    std::string key = brisa::rt::TagGet(t->Field(i).Tag, "json");
    EXPECT_EQ(key, brisa::rt::TagGet(t->Field(i).Tag, "struct")) << t->Field(i).Name;
    if (key != "-") stored.push_back(key);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"id", "FileStateOS", "check_sum", "len", "source", "offset",
                                              "package_seq", "log_file_version_time_ms", "timestamp", "ttl",
                                              "identifier_name", "multi_collects_id"}));
}

TEST(StateJsonTest, UnencodableTimestampGivesTheErrorText) {
  State s;  // the zero time is year 1: fine
  EXPECT_NE(s.JsonString().find(R"("timestamp":"0001-01-01T00:00:00Z")"), std::string::npos);
  // This is 10000-01-01T00:00:00Z, one second after the last moment of year 9999 and so the first
  // whole second that RFC 3339's four-digit year cannot express.
  s.Timestamp = typeconv::Time::Unix(253402300800, 0, typeconv::Zone::UTC());
  // The time's own error, unchanged, in place of the JSON.
  EXPECT_EQ(s.JsonString(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(StateJsonTest, DecodeRoundTripsTheStoredFields) {
  // With the local zone at UTC, the 8-hour offset checked below can only have come from the
  // decoded text.
  typeconv::ScopedTZ tz("UTC0");
  State in = Sample();
  in.MultiCollectsId = "r1";
  kit::Result<std::string> text = EncodeStateJSON(in);
  ASSERT_TRUE(text) << text.error().Message();

  State out;
  // Set beforehand to show that decoding writes into the given state and does not reset it first.
  out.ReadPath = "kept";
  kit::Error err = DecodeStateJSON(*text, &out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.Id, in.Id);
  EXPECT_EQ(out.FileStateOS, in.FileStateOS);  // the full unsigned range survives
  EXPECT_EQ(out.CheckSum, in.CheckSum);
  EXPECT_EQ(out.Len, in.Len);
  EXPECT_EQ(out.Source, in.Source);  // escaped on the way out, plain again
  EXPECT_EQ(out.Offset, in.Offset);
  EXPECT_EQ(out.PackageSeq, in.PackageSeq);
  EXPECT_EQ(out.LogFileVersionTimeMs, in.LogFileVersionTimeMs);
  // `Equal` compares the instant only, so the offset needs its own check on the next line.
  EXPECT_TRUE(out.Timestamp.Equal(in.Timestamp));
  EXPECT_EQ(out.Timestamp.Offset(), 8 * 3600);
  EXPECT_EQ(out.TTL, in.TTL);
  EXPECT_EQ(out.StateIdentifier, in.StateIdentifier);
  EXPECT_EQ(out.MultiCollectsId, "r1");
  // Fields that are never stored are left alone.
  EXPECT_EQ(out.ReadPath, "kept");
  EXPECT_FALSE(out.Finished);
  EXPECT_FALSE(out.IsTruncate);
  EXPECT_FALSE(out.JournalCheckpoint.has_value());
  // Encoding the decoded state again must give the same text, which also covers the exact form of
  // the timestamp.
  EXPECT_EQ(out.JsonString(), in.JsonString());
}

TEST(StateJsonTest, DecodeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Decoding is lenient about which keys are there but strict about their values. Missing, unknown
  // and null entries leave the field as it was, while a wrong type, a negative number for an
  // unsigned field or a second value after the object is an error. White space after the object is
  // fine.
  const Case cases[] = {
      {"missing keys keep fields", R"({"offset":10})", true},
      {"unknown and unstored keys ignored", R"({"offset":10,"ReadPath":"x","Finished":true,"new":[1]})", true},
      {"null value keeps field", R"({"offset":10,"source":null,"timestamp":null})", true},
      {"trailing white space", "{\"offset\":10}\n", true},
      {"trailing text", R"({"offset":10} {})", false},
      {"offset as text", R"({"offset":"10"})", false},
      {"negative identity", R"({"offset":10,"FileStateOS":{"idxhi":-1}})", false},
      {"timestamp not RFC 3339", R"({"offset":10,"timestamp":"yesterday"})", false},
      {"truncated", R"({"offset":10,"source":"/a)", false},
      {"empty", "", false},
      {"not an object", "[1]", false},
  };
  for (const Case& c : cases) {
    State st;
    // A value set beforehand, so that a key that is missing or null can be told from one that was
    // cleared to empty.
    st.Source = "/keep";
    kit::Error err = DecodeStateJSON(c.text, &st);
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.Message();
    // After an error the contents of the state are not checked: callers can't count on it being
    // either untouched or filled.
    if (c.ok) {
      EXPECT_EQ(st.Offset, 10) << c.name;
      EXPECT_EQ(st.Source, "/keep") << c.name;
      // One case does carry a "ReadPath" key; the field staying empty shows that the text cannot
      // set a field that is not stored.
      EXPECT_EQ(st.ReadPath, "") << c.name;
      EXPECT_FALSE(st.Finished) << c.name;
    }
  }
}

TEST(StateTest, TextForms) {
  State s = Sample();
  // Id, checksum and length joined with "-": "1-2-3", "abc" and 1024.
  EXPECT_EQ(s.UniqueID(), "1-2-3-abc-1024");
  // Unlike the JSON form, this text leaves the path unescaped, shows the lifetime as 1h0m0s and
  // includes `Finished` and the file information, with <nil> for a null pointer.
  EXPECT_EQ(s.String(),
            "{Id: 1-2-3, FileStateOS: 1-2-18446744073709551615, CheckSum: abc, Len: 1024, "
            "Source: /var/log/a&b<c>.log, Offset: 4096, PackageSeq: 7, "
            "Timestamp: 2024-05-06 10:15:30.12 +0800 +0800, TTL: 1h0m0s, StateIdentifier: native, "
            "Finished: true, FileInfo: <nil>}");
  s.FileInfo = InfoWithIdentity(StateOS{1, 2, 3});
  EXPECT_NE(s.String().find("FileInfo: {Name: a.log, Size: 12, Mode: -rw-r--r--, "), std::string::npos) << s.String();
}

// Every field of `got` as in `want`, the zone of the timestamp included.
void ExpectSameState(const State& got, const State& want) {
  EXPECT_EQ(got.Id, want.Id);
  EXPECT_EQ(got.FileStateOS, want.FileStateOS);
  EXPECT_EQ(got.CheckSum, want.CheckSum);
  EXPECT_EQ(got.Len, want.Len);
  EXPECT_EQ(got.Source, want.Source);
  EXPECT_EQ(got.ReadPath, want.ReadPath);
  EXPECT_EQ(got.Offset, want.Offset);
  EXPECT_EQ(got.PackageSeq, want.PackageSeq);
  EXPECT_EQ(got.LogFileVersionTimeMs, want.LogFileVersionTimeMs);
  // `==` also compares the zone, where `Equal` would accept the same instant at another offset.
  EXPECT_TRUE(got.Timestamp == want.Timestamp) << got.Timestamp.String() << " vs " << want.Timestamp.String();
  EXPECT_EQ(got.TTL, want.TTL);
  EXPECT_EQ(got.StateIdentifier, want.StateIdentifier);
  EXPECT_EQ(got.Finished, want.Finished);
  EXPECT_EQ(got.FileInfo, want.FileInfo);  // the same shared information
  EXPECT_EQ(got.SkipCheckFirstLoadState, want.SkipCheckFirstLoadState);
  EXPECT_EQ(got.IsTruncate, want.IsTruncate);
  EXPECT_EQ(got.MultiCollectsId, want.MultiCollectsId);
  // The assertion guards the dereference below. It leaves only this helper, so the calling test
  // goes on with its next case.
  ASSERT_EQ(got.JournalCheckpoint.has_value(), want.JournalCheckpoint.has_value());
  if (got.JournalCheckpoint) {
    EXPECT_EQ(got.JournalCheckpoint->ConfigID, want.JournalCheckpoint->ConfigID);
    EXPECT_EQ(got.JournalCheckpoint->Cursor, want.JournalCheckpoint->Cursor);
  }
}

TEST(PackedStateTest, UnpacksWhatWasPacked) {
  // The usual file (path opened = Source, built-in identifier, nothing
  // rare) and each field that is kept only when unusual.
  struct Case {
    const char* name;
    // Changes a fresh `Sample()` into the case's state. A plain function pointer is enough because
    // the lambdas capture nothing.
    void (*edit)(State&);
  };
  const Case cases[] = {
      {"sample: path opened elsewhere, journal position",
       [](State& s) {
         s.FileInfo = InfoWithIdentity(StateOS{1, 2, 3});
       }},
      {"usual file",
       [](State& s) {
         s.ReadPath = s.Source;
         s.JournalCheckpoint.reset();
       }},
      {"no path opened", [](State& s) { s.ReadPath.clear(); }},
      {"identifier inode_only", [](State& s) { s.StateIdentifier = "inode_only"; }},
      {"no identifier name", [](State& s) { s.StateIdentifier.clear(); }},
      {"another identifier name", [](State& s) { s.StateIdentifier = "custom"; }},
      {"collection id only",
       [](State& s) {
         s.ReadPath = s.Source;
         s.JournalCheckpoint.reset();
         s.MultiCollectsId = "r1";
       }},
      {"empty journal position", [](State& s) { s.JournalCheckpoint = JournalCheckpoint{}; }},
      {"flags flipped",
       [](State& s) {
         s.Finished = !s.Finished;
         s.IsTruncate = !s.IsTruncate;
         s.SkipCheckFirstLoadState = true;
       }},
      {"usual file, UTC time",
       [](State& s) {
         s.ReadPath = s.Source;
         s.JournalCheckpoint.reset();
         s.Timestamp = typeconv::Time::Unix(1714961730, 7, typeconv::Zone::UTC());
       }},
      {"local time, no TTL",
       [](State& s) {
         s.Timestamp = typeconv::Time::Unix(1714961730, 5, typeconv::Zone::Local());
         s.TTL = kit::Duration(-1);
       }},
      {"empty state", [](State& s) { s = State{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State want = Sample();
    c.edit(want);
    // Const, so `Unpack` and the accessors below must all work without changing the packed state.
    const PackedState packed(want);
    ExpectSameState(packed.Unpack(), want);
    // The accessors are checked apart from `Unpack`, because they read single fields out of the
    // packed form and must agree with the full state.
    EXPECT_EQ(packed.Id(), want.Id);
    EXPECT_EQ(packed.CheckSum(), want.CheckSum);
    EXPECT_EQ(packed.Len(), want.Len);
    EXPECT_EQ(packed.Offset(), want.Offset);
    EXPECT_EQ(packed.PackageSeq(), want.PackageSeq);
    EXPECT_EQ(packed.Finished(), want.Finished);
    EXPECT_EQ(packed.TTL(), want.TTL);
    EXPECT_EQ(packed.SkipCheckFirstLoadState(), want.SkipCheckFirstLoadState);
    EXPECT_TRUE(packed.Timestamp() == want.Timestamp);
    EXPECT_EQ(packed.String(), want.String());
    EXPECT_EQ(packed.UniqueID(), want.UniqueID());
  }
  // Packed in place over the state of every other case: nothing of the
  // state held before (a rare field, a path, an identifier name) is left.
  for (const Case& before : cases) {
    // Runs the full cross product, a case over itself included, since what may be left behind
    // depends on both the old and the new state. For example, "usual file" after "sample" must
    // drop the journal position and the separate opened path.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(before.name) + " then " + c.name);
      State old = Sample();
      before.edit(old);
      State want = Sample();
      c.edit(want);
      PackedState packed(old);
      packed.Assign(want);
      ExpectSameState(packed.Unpack(), want);
    }
  }
  // Unpacked over a State that holds another file's fields (a spare state
  // taken again): every field is the packed one's, none left from before.
  for (const Case& before : cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("unpacked over ") + before.name + ": " + c.name);
      State target = Sample();
      before.edit(target);
      // The suffixes make the target differ from `want` even when both come from the same case:
      // "1-2-3" becomes "1-2-3-other", and the empty state gets a non-empty id and source.
      target.Id += "-other";
      target.Source += ".other";
      State want = Sample();
      c.edit(want);
      // The packed state is a temporary that is gone after this statement, so the comparison below
      // also shows that the target does not depend on it.
      PackedState(want).UnpackInto(target);
      ExpectSameState(target, want);
    }
  }
}

// What a state table entry takes from a harvester's own packed state: every
// field, with the path and the checksum held once by both; the entry's
// texts outlive the harvester's state.
TEST(PackedStateTest, PackedFromPackedSharesThePathAndKeepsEveryField) {
  const std::function<void(State&)> edits[] = {
      [](State&) {},
      [](State& s) { s.ReadPath = s.Source; },
      [](State& s) { s.ReadPath.clear(); },
      [](State& s) {
        s.StateIdentifier = "custom";
        s.MultiCollectsId = "r1";
      },
      [](State& s) { s = State{}; },
  };
  for (size_t b = 0; b < std::size(edits); ++b) {
    for (size_t i = 0; i < std::size(edits); ++i) {
      SCOPED_TRACE(fmt::format("case {} over case {}", i, b));
      State old = Sample();
      edits[b](old);
      State want = Sample();
      edits[i](want);
      // Held by pointer so that it can be destroyed in the middle of the test, while `entry` lives
      // on.
      auto own = std::make_unique<PackedState>(want);
      PackedState entry(old);
      // Both ways of taking over a packed state are covered: assignment over an entry that already
      // holds another state, and copy construction below.
      entry.Assign(*own);
      PackedState copied(*own);
      for (const PackedState* p : {&entry, &copied}) {
        ExpectSameState(p->Unpack(), want);
        EXPECT_EQ(p->Source(), want.Source);
        EXPECT_EQ(p->ReadPath(), want.ReadPath);
        EXPECT_EQ(p->FileStateOS(), want.FileStateOS);
        EXPECT_EQ(p->Info(), want.FileInfo);
        EXPECT_EQ(p->LogFileVersionTimeMs(), want.LogFileVersionTimeMs);
        EXPECT_EQ(p->IsTruncate(), want.IsTruncate);
        // Sharing is expected only for text that is not empty. In the last case, the empty state,
        // there is nothing to hold in common and `SharesWith` must be false.
        EXPECT_EQ(p->SharedSource().SharesWith(own->SharedSource()), !want.Source.empty());
        EXPECT_EQ(p->SharedCheckSum().SharesWith(own->SharedCheckSum()), !want.CheckSum.empty());
      }
      // Ends one owner of the shared texts. The entry must still read back in full, so it has to
      // keep them alive by itself.
      own.reset();
      ExpectSameState(entry.Unpack(), want);
      EXPECT_EQ(entry.Source(), want.Source);
    }
  }
}

// The moving fields a harvester sets, and a state stored again from its
// full form: the same path and checksum stay shared, other ones are the
// entry's own.
TEST(PackedStateTest, MovedFieldsAndAPathStoredAgain) {
  State want = Sample();
  want.ReadPath = want.Source;
  PackedState own(want);
  // The setters run before `want` is advanced, as their arguments are computed from its old
  // values: the offset goes from 4096 to 4196 and the sequence from 7 to 9. With the order
  // reversed, the steps would be applied twice.
  own.SetOffset(want.Offset + 100);
  own.SetPackageSeq(want.PackageSeq + 2);
  own.SetFinished(!want.Finished);
  own.SetIsTruncate(!want.IsTruncate);
  own.SetSkipCheckFirstLoadState(!want.SkipCheckFirstLoadState);
  want.Offset += 100;
  want.PackageSeq += 2;
  want.Finished = !want.Finished;
  want.IsTruncate = !want.IsTruncate;
  want.SkipCheckFirstLoadState = !want.SkipCheckFirstLoadState;
  ExpectSameState(own.Unpack(), want);
  // A stamp in a fixed zone and back in the local one (a table entry is
  // stamped at every store).
  for (const typeconv::Zone& zone : {typeconv::Zone::Fixed("X", -3600), typeconv::Zone::Local()}) {
    want.Timestamp = typeconv::Time::Unix(1714961731, 9, zone);
    // The first pass moves from the sample's +8 hour zone to one at -1 hour, the second to the
    // local zone, so a zone kept from the stamp before would show in the comparison.
    own.SetTimestamp(want.Timestamp);
    ExpectSameState(own.Unpack(), want);
    EXPECT_TRUE(own.Timestamp() == want.Timestamp);
  }

  PackedState entry;
  entry.Assign(own);
  want.Offset += 1;
  // `want` holds its path and checksum as separate strings with the same contents. Assigning from
  // it must notice the equal text and keep the shared copy, although the offset has changed.
  entry.Assign(want);
  EXPECT_TRUE(entry.SharedSource().SharesWith(own.SharedSource()));
  EXPECT_TRUE(entry.SharedCheckSum().SharesWith(own.SharedCheckSum()));
  ExpectSameState(entry.Unpack(), want);
  want.Source = "/var/log/elsewhere.log";
  want.CheckSum = "def";
  entry.Assign(want);
  // Changed text replaces the entry's copy and ends the sharing. It must not be written into the
  // shared text, which `own` still uses; the last two checks confirm that.
  EXPECT_FALSE(entry.SharedSource().SharesWith(own.SharedSource()));
  EXPECT_FALSE(entry.SharedCheckSum().SharesWith(own.SharedCheckSum()));
  ExpectSameState(entry.Unpack(), want);
  EXPECT_EQ(own.Source(), Sample().Source);
  EXPECT_EQ(own.CheckSum(), Sample().CheckSum);
}

TEST(OldStateTest, FoldedTimestampConvertsToAState) {
  // As in the JSON test, a local zone of UTC makes sure that the 8-hour offset comes from the
  // entry.
  typeconv::ScopedTZ tz("UTC0");
  // An entry of an older registry, decoded into a dynamic value; its numbers
  // came out of JSON as floats.
  Value old;
  old["source"] = "/var/log/app.log";
  old["offset"] = 2048.0;
  old["id"] = "5-6-7";
  old["FileStateOS"]["idxhi"] = 5.0;
  old["FileStateOS"]["idxlo"] = 6.0;
  old["FileStateOS"]["vol"] = 7.0;
  // The old form folds a time into two numbers. The high 32 bits of the first are the zone offset
  // in minutes and the low 32 bits the nanoseconds; the second number is the Unix seconds. Here
  // 480 minutes gives +08:00 with 250 ns. The folded value is 2061584302330, well below 2^53, so a
  // double holds it exactly.
  old["timestamp"] = Value::Array{Value(static_cast<double>((uint64_t{480} << 32) | 250)), Value(1714961730.0)};
  old["ttl"] = -1.0;
  old["identifier_name"] = "native";
  old["type"] = "log";      // keys the state does not have are ignored
  old["Finished"] = false;  // and so are fields that are never stored
  old["meta"] = Value::Object{};

  State s;
  s.ReadPath = "kept";
  kit::Error err = typeconv::Convert(&s, old);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(s.Source, "/var/log/app.log");
  EXPECT_EQ(s.Offset, 2048);
  EXPECT_EQ(s.Id, "5-6-7");
  EXPECT_EQ(s.FileStateOS, (StateOS{5, 6, 7}));
  // The instant is compared against UTC and the offset separately, since `Equal` ignores the zone.
  EXPECT_TRUE(s.Timestamp.Equal(typeconv::Time::Unix(1714961730, 250, typeconv::Zone::UTC())));
  EXPECT_EQ(s.Timestamp.Offset(), 8 * 3600);
  EXPECT_EQ(s.TTL, kit::Duration(-1));
  EXPECT_EQ(s.StateIdentifier, "native");
  EXPECT_EQ(s.ReadPath, "kept");
  EXPECT_FALSE(s.Finished);

  // The same entry with the time as text.
  old["timestamp"] = "2024-05-06T02:15:30.00000025Z";
  // The text names the same instant as the folded pair, as .00000025 s is 250 ns. Its "Z" gives a
  // UTC zone instead of the +8 hour one.
  State t;
  ASSERT_TRUE(typeconv::Convert(&t, old).ok());
  EXPECT_TRUE(t.Timestamp.Equal(s.Timestamp));
  EXPECT_EQ(t.Timestamp.zone().kind(), typeconv::Zone::Kind::kUTC);

  // A damaged entry is refused with a clear error.
  old["offset"] = "x";
  // Text where a number belongs is refused even though the rest of the entry is good.
  EXPECT_EQ(typeconv::Convert(&t, old).Message(), "unexpected string value received");
}

// An old registry's entry read as text through the codec into a dynamic
// value, as the one-time import does, still converts: the folded time and
// the numbers that come out as floats.
TEST(OldStateTest, DecodedOldRegistryEntryConverts) {
  // Keeps the machine's own zone out of the offset check below.
  typeconv::ScopedTZ tz("UTC0");
  const std::string text = R"({"source":"/var/log/app.log","offset":2048,"id":"5-6-7",)"
                           R"("FileStateOS":{"idxhi":5,"idxlo":6,"vol":7},"timestamp":[2061584302330,1714961730],)"
                           R"("ttl":-1,"identifier_name":"native","type":"log","meta":{}})";
  // The first number of the timestamp in the text is 480 * 2^32 + 250, the same folded value as in
  // the test above, but here the codec produces the dynamic value rather than the test building it
  // by hand.
  Value old;
  kit::Error err = brisa::CompatConfig.Unmarshal(text, &old);
  ASSERT_TRUE(err.ok()) << err.Message();

  State s;
  err = typeconv::Convert(&s, old);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(s.Source, "/var/log/app.log");
  EXPECT_EQ(s.Offset, 2048);
  EXPECT_EQ(s.FileStateOS, (StateOS{5, 6, 7}));
  EXPECT_TRUE(s.Timestamp.Equal(typeconv::Time::Unix(1714961730, 250, typeconv::Zone::UTC())));
  EXPECT_EQ(s.Timestamp.Offset(), 8 * 3600);
  EXPECT_EQ(s.TTL, kit::Duration(-1));

  // Once converted, the state is stored and read back in the new form.
  kit::Result<std::string> now = EncodeStateJSON(s);
  ASSERT_TRUE(now) << now.error().Message();
  // The folded pair is written as RFC 3339 text with its offset and full nanoseconds, so
  // converting an old entry loses neither.
  EXPECT_NE(now->find(R"("timestamp":"2024-05-06T10:15:30.00000025+08:00")"), std::string::npos) << *now;
  State back;
  ASSERT_TRUE(DecodeStateJSON(*now, &back).ok());
  EXPECT_TRUE(back.Timestamp.Equal(s.Timestamp));
  EXPECT_EQ(back.Source, s.Source);
}

}  // namespace
}  // namespace file
