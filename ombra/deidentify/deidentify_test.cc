/*
 * Checks masking from four sides: expected strings per sensitive type, agreement between masking
 * into a new string and masking where the value stands, a byte-by-byte recount of ASCII values,
 * and masked copies of described records. Most tests build a de-identifier, feed it a table of
 * cases and compare the output with literal text. The in-place tests take their expected text from
 * another masking call instead, so they show that two paths agree, while the tables of literals
 * show what is right. Failures are provoked through call options, with standard error captured
 * around them, since the log is part of the contract.
 */
#include "ombra/deidentify/deidentify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <atomic>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/tasks.h"

namespace ombradeidentify {
namespace masktest {

// Sits in Person twice, under the tags "struct" and "email", to show that the tag on the outer
// field decides whether the inner tags are followed.
struct Contact {
  std::string Email;
  std::string Note;
};
BRISA_DESCRIBE_BEGIN(Contact, "masktest.Contact")
  BRISA_FIELD(Email, R"(mask:"email")")
  BRISA_FIELD(Note, "")
BRISA_DESCRIBE_END()

struct Person {
  // Described with an empty tag, so the name stays in clear in the masked copy: the tag decides,
  // not what the field holds.
  std::string Name;
  std::string Mobile;
  std::vector<std::string> Emails;
  // A fixed-size array beside the vector above it; each element is masked by itself with the
  // array's tag.
  std::array<std::string, 2> Ids;
  std::shared_ptr<std::string> Session;
  // Left null by the test: a null pointer with a tag has to stay null instead of gaining an empty
  // target.
  std::shared_ptr<std::string> NoSession;
  masktest::Contact Contact;
  // Tagged "email" although it is a record. Such a tag does not open a record, so even its Email,
  // which has a tag of its own, is copied in clear.
  masktest::Contact Untouched;
  // An integer with a text tag: masking works on text, so the number is copied and the tag has no
  // effect.
  int64_t Age = 0;
};
// The tags pair each kind of field with a type whose result is easy to tell apart: 3 and 2 kept
// for "mobile", 1 and 1 for "china_id", 6 and 6 for "session".
BRISA_DESCRIBE_BEGIN(Person, "masktest.Person")
  BRISA_FIELD(Name, "")
  BRISA_FIELD(Mobile, R"(mask:"mobile")")
  BRISA_FIELD(Emails, R"(mask:"email")")
  BRISA_FIELD(Ids, R"(mask:"china_id")")
  BRISA_FIELD(Session, R"(mask:"session")")
  BRISA_FIELD(NoSession, R"(mask:"session")")
  BRISA_FIELD(Contact, R"(mask:"struct")")
  BRISA_FIELD(Untouched, R"(mask:"email")")
  BRISA_FIELD(Age, R"(mask:"session")")
BRISA_DESCRIBE_END()

}  // namespace masktest

namespace {

struct MaskCase {
  std::string name;
  std::string type;
  std::string value;
  std::string want;
};

// Takes strings by reference, so the literals passed in live until the call returns; the views
// handed to Deidentify point into them.
std::string Masked(const Deidentifier& d, const std::string& value, const std::string& type,
                   const std::vector<io::CallOption>& options = {}) {
  return d.Deidentify(value, type, options);
}

// Assigns the whole DeidentifySpec rather than single fields, so the last of several such options
// wins with both its mode and its parameters. Null `params` is used to test a mode alone. The
// lambda copies its captured mode at each call and can therefore be applied many times.
io::CallOption WithSpec(std::string mode, std::shared_ptr<const io::MaskParams> params) {
  return [mode = std::move(mode), params = std::move(params)](io::CallCtx& ctx) {
    ctx.DeidentifySpec = io::DeidentifySpec{mode, params};
  };
}

// Bounds worth knowing: "E12" has 3 counted characters, fewer than the 2 + 2 of "passport", and
// comes back unchanged, while "abcdefgh" has 8, fewer than the 6 + 6 of "session", and is wholly
// masked because that form is forced. "hunter" grows to ten masks so that the password's length
// does not show.
TEST(DeidentifyTest, MasksByTypeWithTheBuiltinTable) {
  // In "13812345678-9" the last eleven digits are 38123456789, which do not begin with 1, and the
  // dash lies past the first half, so no prefix is split off. Of 12 counted digits, numbers 3 to 9
  // are masked: "138*******8-9". 张三 takes 6 bytes and masks to 张 and one "*", 4 bytes, so two more
  // masks are added. The literal "\xff" stands apart from "abc" because a hex escape would
  // otherwise take in the letters after it.
  const std::vector<MaskCase> cases = {
      {"mobile, 11 digits", "mobile", "13812345678", "138******78"},
      {"mobile, country code and space", "mobile", "+86 13812345678", "+86 138******78"},
      {"mobile, separator past half: whole value, not forced", "mobile", "13812345678-9", "138*******8-9"},
      {"mobile, every skipped byte", "mobile", "(86)138.1234 56-7+8", "(86)138.**** **-7+8"},
      {"telephone, area code in parentheses", "telephone", "(010)12345678", "(010)****5678"},
      {"telephone, area code and dash", "telephone", "010-12345678", "010-****5678"},
      {"telephone, 3 digits: unchanged", "telephone", "123", "123"},
      {"telephone, 4 digits: unchanged", "telephone", "1234", "1234"},
      {"email", "email", "alice@example.com", "a****@***********"},
      {"email, several @", "email", "a@b@c", "a@*@*"},
      {"bank_account", "bank_account", "6222 0200 1234 5678", "**** **** **** 5678"},
      {"bank_account, dashes and blanks", "bank_account", "6222-0200 1234-5678", "****-**** ****-5678"},
      {"date_of_birth, every skipped byte", "date_of_birth", "1990/01/31 12:30,5", "****/**/** **:**,*"},
      {"date_of_birth", "date_of_birth", "1990-01-31", "****-**-**"},
      {"mac_addr", "mac_addr", "00:1a:2b:3c:4d:5e", "**:**:**:**:**:**"},
      {"real_name, two words", "real_name", "John Smith", "J*** S****"},
      {"real_name, empty parts stay empty", "real_name", "Ann  Lee", "A**  L**"},
      {"real_name, two Chinese characters padded to 6 bytes", "real_name", "张三", "张***"},
      {"real_name, one Chinese character", "real_name", "张", "张"},
      {"session, 8 characters: wholly masked", "session", "abcdefgh", "********"},
      {"session, 40 characters", "session", "abcdef" + std::string(28, 'x') + "uvwxyz",
       "abcdef" + std::string(28, '*') + "uvwxyz"},
      {"password, 12 bytes: padded to 12", "password", "hunter2hunte", "************"},
      {"password, 6 bytes: 10 masks", "password", "hunter", "**********"},
      {"china_id", "china_id", "110101199003071234", "1****************4"},
      {"passport, too short: unchanged", "passport", "E12", "E12"},
      {"type without a row: wholly", "address", "12 Main St", "**********"},
      {"empty value", "mobile", "", ""},
      {"invalid UTF-8 reads as U+FFFD", "china_id",
       "\xff"
       "abc",
       "\xef\xbf\xbd**c"},
  };
  auto d = DefaultDeidentifier();
  for (const auto& c : cases) EXPECT_EQ(Masked(*d, c.value, c.type), c.want) << c.name;
}

TEST(DeidentifyTest, CallParametersOverrideTheTable) {
  auto d = DefaultDeidentifier();
  auto keep_two = std::make_shared<io::MaskParams>();
  keep_two->LeftSkip = 2;
  // No skipped set of its own: the table's row for "email" lends its "@".
  EXPECT_EQ(Masked(*d, "bob@x.io", "email", {WithSpec("", keep_two)}), "bo*@****");
  // Copied, not shared, so that the changes below do not reach `keep_two`, which is used again at
  // the end.
  auto hash_mask = std::make_shared<io::MaskParams>(*keep_two);
  hash_mask->MaskStr = "#";
  // An engaged but empty set differs from an absent one: it says that nothing is skipped, so the
  // row's "@" is not borrowed and gets masked too. That gives "bo######" where `keep_two` gives
  // "bo*@****".
  hash_mask->SkippedRunes.emplace();
  EXPECT_EQ(Masked(*d, "bob@x.io", "email", {WithSpec("mask", hash_mask)}), "bo######");
  // A later option replaces an earlier one.
  EXPECT_EQ(Masked(*d, "bob@x.io", "email", {WithSpec("", hash_mask), WithSpec("", keep_two)}), "bo*@****");
}

// A masking that goes wrong never hands the value back in clear: it comes
// back wholly masked, the error is counted, and the log line holds no value.
TEST(DeidentifyTest, FailuresMaskWhollyAndLogNoValue) {
  // `log` is the expected message without its line end; the check below adds it.
  struct FailCase {
    std::string name;
    std::vector<io::CallOption> options;
    std::string type;
    std::string log;
  };
  // Two code points make the mask invalid. It is the masking call that rejects it; building the
  // option raises no error.
  auto two_masks = std::make_shared<io::MaskParams>();
  two_masks->MaskStr = "**";
  const std::vector<FailCase> cases = {
      {"unknown mode", {WithSpec("encrypt", nullptr)}, "email", "failed to deidentify: unknown deidentify mode"},
      {"rejected mask",
       {WithSpec("mask", two_masks)},
       "email",
       "failed to deidentify, err: mask should not a single rune but ** is provided"},
  };
  auto d = DefaultDeidentifier();
  for (const auto& c : cases) {
    // The counter runs for the whole process and other tests raise it too, so the difference is
    // compared, not the total.
    const int64_t errors = MaskErrors();
    // Capture has to start before the call that logs, and GetCapturedStderr below ends it, so each
    // case sees its own lines.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Masked(*d, "bob@x.io", c.type, c.options), "********") << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("bob"), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(MaskErrors(), errors + 1) << c.name;
  }
}

// Masking where the value stands writes what Deidentify gives (its first
// value.size() bytes, padded with "*"), and nothing outside the value:
// every type, names of a table's length that differ from its names in a
// few bytes (at either end or between), ASCII and other values, mobile
// forms, call parameters, the failures, a mask of several bytes, and
// maskers with tables of their own (a row with its own mask, a short name,
// no table at all, mobile rows that skip digits or ":").
TEST(DeidentifyTest, InPlaceWritesWhatDeidentifyGives) {
  auto keep_two = std::make_shared<io::MaskParams>();
  keep_two->LeftSkip = 2;
  auto hash_mask = std::make_shared<io::MaskParams>(*keep_two);
  hash_mask->MaskStr = "#";
  hash_mask->SkippedRunes.emplace();
  auto two_masks = std::make_shared<io::MaskParams>();
  two_masks->MaskStr = "**";
  // In order: the table's row, parameters of the call, parameters with their own mask and an empty
  // skipped set, an unknown mode, a rejected mask. The last two compare the failure paths of both
  // forms of the call.
  const std::vector<std::vector<io::CallOption>> option_sets = {{},
                                                                {WithSpec("", keep_two)},
                                                                {WithSpec("mask", hash_mask)},
                                                                {WithSpec("encrypt", nullptr)},
                                                                {WithSpec("mask", two_masks)}};
  // Type names are told apart by length and by their first and last bytes, so near misses such as
  // "passwort", "Mobile" and "date_of_xirth" must not be taken for the real name. Names shorter
  // than 4 bytes or longer than 16 go through the other lookup, hence "ab", "a", "" and the
  // "hk_mo" names.
  const std::vector<std::string> types = {"mobile",
                                          "telephone",
                                          "email",
                                          "bank_account",
                                          "date_of_birth",
                                          "mac_addr",
                                          "real_name",
                                          "session",
                                          "password",
                                          "china_id",
                                          "passport",
                                          "address",
                                          "hk_mo_exit_entry_permit",
                                          "passwort",
                                          "Mobile",
                                          "mobilE",
                                          "hk_mo_exit_XXXXX_permit",
                                          "date_of_xirth",
                                          "ab",
                                          "a",
                                          ""};
  // Values outside ASCII have to leave the fast path with nothing written yet. Broken sequences
  // also make Deidentify's result longer than the value, as U+FFFD takes 3 bytes: "\xff" followed
  // by "abc" grows from 4 bytes to 6 under "china_id", which tests the cut to the value's size.
  const std::vector<std::string> values = {
      "", "1", "13812345678", "+86 13812345678", "138-1234-5678", "138.1234.5678 (a b)", "+8613812345678",
      "13812345678-9", "(010)12345678", "alice@example.com", "6222 0200 1234 5678", "00:1a:2b:3c:4d:5e", "John Smith",
      "abcdef" + std::string(28, 'x') + "uvwxyz", "张三", "电话13812345678",
      "\xff"
      "abc",
      "138\xE4\xB8-1234-5678",
      // Lengths about the bounds of the blocks values are read in.
      "123", "1381", "13812", "1381234", "13812345", "0123456789abcde", "0123456789abcdef", "0123456789abcdef-",
      std::string(31, 'a') + "-", std::string(32, 'a') + "@b", std::string(48, '7') + "-9",
      std::string(60, 'x') + "@y.z", std::string(61, 'x') + "@y.z",
      // Mobile forms: a prefix of digits, a leading digit that is
      // not 1, a cut past the first half, skipped bytes in the
      // block that overlaps the one before it.
      "8613812345678", "1381234567a", "13812:45678", "1381234567/", "0086-138-1234-5678", "23812345678", "12-34",
      "1234567 89-0", "(86)138.1234 56-7+8", "call 138 1234 5678 now, or 139-8765-4321 later",
      // Bytes above 0x7F before the number, in its block.
      "电话 13812345678", "1381234567\xE8"};
  auto star = DefaultDeidentifier();
  // A mask of three bytes cannot overwrite one ASCII byte, so this masker has to take the copying
  // way even for plain ASCII values.
  auto bullet = NewMasker("•");
  ASSERT_TRUE(bullet.ok());
  auto own_table = NewMasker("*");
  ASSERT_TRUE(own_table.ok());
  // Keeps two on the left and one on the right, with "#" as the mask and nothing skipped, so a
  // result from this row cannot be confused with one from the built-in table.
  auto hash_row = std::make_shared<io::MaskParams>(*hash_mask);
  hash_row->RightSkip = 1;
  // The built-in table is shared and constant, so rows are changed in a copy. They cover a
  // two-byte name, a replaced "mobile" row, and "passwort", which gets a row though it is one
  // letter away from a type with a form of its own.
  auto table = std::make_shared<MaskParamsConf>(*BuiltinMaskParams());
  (*table)["ab"] = hash_row;
  (*table)["mobile"] = hash_row;
  (*table)["passwort"] = keep_two;
  (*own_table)->InitMaskParamsConfig(table);
  // Without a table no type has a row, so kept counts and skipped sets fall away and the forms
  // chosen by name are what is left.
  auto no_table = NewMasker("*");
  ASSERT_TRUE(no_table.ok());
  (*no_table)->InitMaskParamsConfig(nullptr);
  // Tables whose mobile row skips digits (not every digit counts) or a
  // byte just past them.
  const auto skipping = [](std::initializer_list<char32_t> skipped) {
    auto row = std::make_shared<io::MaskParams>();
    // Three and two are the counts of the built-in "mobile" row, so the skipped set is what
    // differs from it.
    row->LeftSkip = 3;
    row->RightSkip = 2;
    row->SkippedRunes.emplace(skipped);
    auto table = std::make_shared<MaskParamsConf>(*BuiltinMaskParams());
    (*table)["mobile"] = row;
    auto m = NewMasker("*");
    if (m.ok()) (*m)->InitMaskParamsConfig(table);
    return m;
  };
  // Skipped digits are neither counted nor masked, so a number's digits and its counted characters
  // differ. For 13812345678 the 5 drops out and ten are counted; numbers 3 to 7 are masked, giving
  // "138****5*78".
  auto skips_digits = skipping({U'0', U'5', U'-'});
  ASSERT_TRUE(skips_digits.ok());
  // ":" is the byte right after "9" in ASCII, where a digit test that is off by one would show.
  auto skips_colon = skipping({U':'});
  ASSERT_TRUE(skips_colon.ok());
  for (const Deidentifier* d :
       {static_cast<const Deidentifier*>(star.get()), static_cast<const Deidentifier*>(bullet->get()),
        static_cast<const Deidentifier*>(own_table->get()), static_cast<const Deidentifier*>(no_table->get()),
        static_cast<const Deidentifier*>(skips_digits->get()), static_cast<const Deidentifier*>(skips_colon->get())}) {
    for (const auto& options : option_sets) {
      for (const auto& type : types) {
        for (const auto& value : values) {
          // The failing option sets log for each value; the captured text is thrown away, as the
          // log has its own test.
          testing::internal::CaptureStderr();
          std::string want = d->Deidentify(value, type, options);
          // Builds what the in-place form promises: pad up to the value's size first, then cut
          // down to it. With "password", "1" gives ten masks, cut to one. Cutting may split a
          // multi-byte mask, and the bytes must still agree.
          want.resize(std::max(want.size(), value.size()), '*');
          want.resize(value.size());
          // The brackets are guards: a write one byte outside the value changes one of them and
          // fails the comparison.
          std::string buf = "<" + value + ">";
          // Skips the opening bracket, so the value starts at an odd offset in the buffer. This
          // overload applies the options itself.
          d->DeidentifyInPlace(std::span<char>(buf).subspan(1, value.size()), type, options);
          testing::internal::GetCapturedStderr();
          EXPECT_EQ(buf, "<" + want + ">") << type << " " << value << " (" << options.size() << " options)";
        }
      }
    }
  }
}

// Masking every value of a text at once writes what masking each alone
// writes, and nothing between them: values at the text's start and end,
// values that touch, characters of several bytes beside and inside values,
// every form of mask, and calls with parameters and modes of their own.
TEST(DeidentifyTest, EachInPlaceMasksEveryValueAsAlone) {
  struct Piece {
    std::string text;
    std::string type;  // empty: not a value
  };
  const std::vector<Piece> pieces = {
      {"13812345678", "mobile"},
      {"alice@example.com", "email"},
      {"，", ""},
      {"6222-0200-1234-5678", "bank_account"},
      {"张三", "real_name"},
      {" tel ", ""},
      {"(010)12345678", "telephone"},
      {"secret123", "password"},
      {"00:1a:2b:3c:4d:5e", "mac_addr"},
      {"é", ""},
      {"11010119900307123X", "china_id"},
      {"abcdef" + std::string(28, 'x') + "uvwxyz", "session"},
      {"E12345678", "passport"},
      {"1990-01-31", "date_of_birth"},
      {"电话13812345678", "mobile"},
      {"12 Main St", "address"},
  };
  std::string text;
  std::vector<TextValue> values;
  for (const Piece& p : pieces) {
    // The offsets are byte positions and must be taken before the piece is appended: the first
    // value is [0, 11), the second [11, 28). The type is a view into `pieces`, so the loop takes
    // each piece by reference; a view into a copy would dangle after its turn.
    if (!p.type.empty()) values.push_back({text.size(), text.size() + p.text.size(), p.type});
    text += p.text;
  }
  auto keep_two = std::make_shared<io::MaskParams>();
  keep_two->LeftSkip = 2;
  const std::vector<std::vector<io::CallOption>> option_sets = {
      {}, {WithSpec("", keep_two)}, {WithSpec("encrypt", nullptr)}};
  auto star = DefaultDeidentifier();
  auto bullet = NewMasker("•");
  ASSERT_TRUE(bullet.ok());
  for (const Deidentifier* d :
       {static_cast<const Deidentifier*>(star.get()), static_cast<const Deidentifier*>(bullet->get())}) {
    for (const auto& options : option_sets) {
      // Must be built from the same `options` passed beside it, since the call receives both and
      // applies the options no further.
      const io::CallCtx ctx = io::NewCallCtx(options);
      testing::internal::CaptureStderr();
      std::string want = text;
      for (const TextValue& v : values) {
        // The expected text is masked value by value. Offsets stay valid throughout because
        // masking in place does not change a value's length.
        d->DeidentifyInPlace(std::span<char>(want).subspan(v.Start, v.End - v.Start), v.SensitiveType, options);
      }
      std::string got = text;
      size_t done = 0;
      d->DeidentifyEachInPlace(got, values, options, ctx, &done);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(got, want) << options.size() << " options";
      // `done` counts finished values, so a call that ends normally reaches the full number, also
      // when each value failed and was wholly masked.
      EXPECT_EQ(done, values.size());
    }
  }
  // The values are masked, the text between them is not.
  std::string got = text;
  size_t done = 0;
  star->DeidentifyEachInPlace(got, values, {}, io::NewCallCtx({}), &done);
  // Literal text, so that the test does not rest on two paths agreeing with each other.
  // "secret123" shows nine masks, the form's ten cut to its size, and 张三 shows its first
  // character, spelled in hex, and three masks for the other three bytes.
  EXPECT_EQ(got,
            "138******78a****@***********，****-****-****-5678\xE5\xBC\xA0*** tel (010)****5678*********"
            "**:**:**:**:**:**é1****************Xabcdef" +
                std::string(28, '*') +
                "uvwxyzE1*****78****-**-**"
                "电话138******78**********");
}

// Padding compares bytes, not characters. The mobile number keeps 3 + 2 digits and gets six masks
// of 3 bytes, 23 bytes against the value's 11, so nothing is added.
TEST(DeidentifyTest, MultiByteMaskPadsWithWholeMasks) {
  auto m = NewMasker("•");  // 3 bytes
  ASSERT_TRUE(m.ok());
  // 11 bytes masked to 1 + 3 * 10 bytes: longer, no padding.
  EXPECT_EQ((*m)->Deidentify("13812345678", "mobile", {}), "138••••••78");
  // "password" of 40 bytes: 10 masks are 30 bytes; 10 bytes short, so 4
  // whole masks go behind the first one (42 bytes, never a split mask).
  const std::string got = (*m)->Deidentify(std::string(40, 'p'), "password", {});
  std::string want;
  // Ten masks from the "password" form and four from the padding: 42 bytes, the first whole number
  // of masks to reach 40.
  for (int i = 0; i < 14; ++i) want += "•";
  EXPECT_EQ(got, want);
}

// Calls the static function directly, so neither the padding to the value's length nor the table
// takes part.
TEST(MaskGeneralTest, CountsCodePointsAndSkipsTheSet) {
  const std::unordered_set<char32_t> dash = {U'-'};
  struct Case {
    std::string value;
    int64_t left, right;
    bool forced;
    // Borrowed, not owned: `dash` has to outlive the cases that point to it.
    SkippedSet skipped;
    std::string want;
  };
  // `forced` matters just for short values: "ab-cd" has four counted characters, exactly 2 + 2, so
  // it is not short and stays as it is even when forced. "a-b-c" has three, so they are masked and
  // the dashes stay. Negative counts widen the masked range: a left of -1 starts at number 0, and
  // a right of -3 puts the end past the last character.
  const std::vector<Case> cases = {
      {"abcdef", 1, 1, false, nullptr, "a****f"},  {"abc", 2, 2, false, nullptr, "abc"},
      {"abc", 2, 2, true, nullptr, "***"},         {"ab-cd", 2, 2, true, &dash, "ab-cd"},
      {"a-b-c", 1, 1, false, &dash, "a-*-c"},      {"a-b-c", 2, 2, true, &dash, "*-*-*"},
      {"ééééé", 1, 1, false, nullptr, "é***é"},    {"", 0, 0, true, nullptr, ""},
      {"abcdef", -1, 2, false, nullptr, "****ef"}, {"abcdef", 2, -3, false, nullptr, "ab****"},
      {"abcdef", 0, 0, false, nullptr, "******"},  {"abcdef", 3, 3, false, nullptr, "abcdef"},
      {"ab-cdef", 1, 1, false, &dash, "a*-***f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Masker::MaskGeneral(c.value, c.left, c.right, c.forced, c.skipped, "*"), c.want)
        << c.value << " " << c.left << "/" << c.right << (c.forced ? " forced" : "");
  }
}

// ASCII values are masked a block at a time up to some length and a word
// at a time past it: every length across those bounds, with skipped bytes
// anywhere (in a block that overlaps the one before it too), gives what
// counting byte by byte gives.
TEST(MaskGeneralTest, AsciiValuesOfEveryLengthMaskTheCountedBytes) {
  // What MaskGeneral does to an ASCII value with a one-byte mask.
  const auto reference = [](const std::string& value, int64_t left, int64_t right, bool forced, SkippedSet skipped) {
    // The cast is sound because the alphabets below are ASCII; a byte above 0x7F could become a
    // huge code point where `char` is signed.
    const auto counted = [&](char c) { return skipped == nullptr || !skipped->contains(static_cast<char32_t>(c)); };
    // Signed on purpose: `left + right` may be negative, as with 2 and -5, and an unsigned
    // comparison would turn that into a huge number.
    const auto count = static_cast<int64_t>(std::count_if(value.begin(), value.end(), counted));
    const bool short_value = count < left + right;
    // Past this line a short value is a forced one, which is why the loop masks on `short_value`
    // alone.
    if (short_value && !forced) return value;
    std::string out = value;
    int64_t n = 0;
    for (char& c : out) {
      if (!counted(c)) continue;
      if (short_value || (n >= left && n < count - right)) c = '*';
      // Comes after the test, as numbering starts at 0, and is not reached for skipped characters.
      ++n;
    }
    return out;
  };
  const std::unordered_set<char32_t> dash = {U'-'};
  const std::unordered_set<char32_t> mobile = {U'(', U')', U'-', U'+', U' ', U'.'};
  // More skipped bytes than are read a word at a time.
  const std::unordered_set<char32_t> many = {U'-', U'@', U':', U'/', U' ', U',', U'.', U'(', U')', U'+'};
  struct Skips {
    SkippedSet set;
    std::string alphabet;  // what values are drawn from
  };
  // The alphabets vary how dense skipped characters are: none with the null set, though "-" and
  // "@" occur; one in nine with "abcdefgh-"; six in nine for `mobile`; and for `many` with "ab", a
  // large set of which the value holds nothing.
  const std::vector<Skips> skip_sets = {{nullptr, "abc-@"},     {&dash, "ab-"},      {&dash, "abcdefgh-"},
                                        {&mobile, "12(-) +.x"}, {&many, "a-@:/ ,."}, {&many, "ab"}};
  // Besides rows like those of the table, these hold negative counts and a left of 70, the longest
  // length drawn: shorter values are then always short, and at 70 without skipped characters
  // nothing is masked.
  const std::vector<std::pair<int64_t, int64_t>> keeps = {{0, 0}, {1, 0},  {0, 4},  {3, 2},
                                                          {6, 6}, {-1, 3}, {2, -5}, {70, 0}};
  // A fixed seed, and a plain remainder below instead of a library distribution, make the values
  // the same on each run and platform, so a failure can be repeated.
  std::mt19937 rng(5);
  for (size_t len = 0; len <= 70; ++len) {
    for (const Skips& skips : skip_sets) {
      for (int draw = 0; draw < 3; ++draw) {
        std::string value;
        for (size_t i = 0; i < len; ++i) value += skips.alphabet[rng() % skips.alphabet.size()];
        for (const auto& [left, right] : keeps) {
          for (bool forced : {false, true}) {
            // An ASSERT, so that the first mismatch ends the test: one mistake could otherwise
            // print thousands of lines out of about 20,000 comparisons.
            ASSERT_EQ(Masker::MaskGeneral(value, left, right, forced, skips.set, "*"),
                      reference(value, left, right, forced, skips.set))
                << "\"" << value << "\" " << left << "/" << right << (forced ? " forced" : "");
          }
        }
      }
    }
  }
}

// Code points are counted, not bytes: "😀" takes four bytes and is accepted, "**" takes two and is
// refused. NewMasker must agree with CheckMaskStr in both the verdict and the text.
TEST(CheckMaskStrTest, AcceptsExactlyOneCodePoint) {
  struct Case {
    std::string mask;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"*", ""},
      {"•", ""},
      {"😀", ""},
      {"", "mask should not be empty"},
      {"**", "mask should not a single rune but ** is provided"},
  };
  for (const auto& c : cases) {
    // A successful check has an empty message, so `err` serves for both outcomes.
    EXPECT_EQ(CheckMaskStr(c.mask).Message(), c.err) << c.mask;
    auto m = NewMasker(c.mask);
    EXPECT_EQ(m.ok(), c.err.empty()) << c.mask;
    if (m.ok()) {
      EXPECT_EQ((*m)->MaskStr(), c.mask);
    } else {
      EXPECT_EQ(m.error().Message(), c.err);
    }
  }
}

// Recover returns its input as it stands. A masked value goes in and stays masked, since the
// hidden characters are not kept anywhere in it.
TEST(RecoverTest, GivesTheValueBack) {
  auto d = DefaultDeidentifier();
  EXPECT_EQ(d->Recover("a****@x.io", "email", {}), "a****@x.io");
  auto m = NewMasker("*");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Recover("138******78", "mobile", {}), "138******78");
}

// A de-identifier is only read once made: many tasks may mask at once.
TEST(DeidentifyTest, MasksFromManyTasksAtOnce) {
  auto d = DefaultDeidentifier();
  // Tasks count mismatches in an atomic and the test thread judges the sum once, instead of each
  // task reporting up to 400 failures.
  std::atomic<int> wrong{0};
  std::vector<kit::Task> tasks;
  for (int i = 0; i < 8; ++i) {
    // Captures by reference, so `d` and `wrong` must outlive the tasks; the joins below see to
    // that.
    tasks.push_back(kit::Go("ombradeidentify/deidentify_test", [&] {
      for (int n = 0; n < 200; ++n) {
        if (Masked(*d, "+86 13812345678", "mobile") != "+86 138******78") wrong.fetch_add(1);
        if (Masked(*d, "张三", "real_name") != "张***") wrong.fetch_add(1);
      }
    }));
  }
  // Joining before the load makes the count final and keeps the captured locals alive until the
  // last task has ended.
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MaskStructTest, MasksTaggedFieldsOfACopy) {
  auto m = NewMasker("*");
  ASSERT_TRUE(m.ok());
  masktest::Person in;
  in.Name = "Alice Smith";
  in.Mobile = "13812345678";
  in.Emails = {"bob@x.io", "al@y.cn"};
  // "X1" has two characters, just the 1 + 1 that "china_id" keeps, so it comes back unchanged
  // beside a long id that is masked.
  in.Ids = {"110101199001011234", "X1"};
  // 22 characters: six stay at each end and ten masks stand between.
  in.Session = std::make_shared<std::string>("abcdef0123456789abcdef");
  in.Contact = {"eve@z.org", "note kept"};
  in.Untouched = {"raw@a.b", "n"};
  in.Age = 42;
  const masktest::Person before = in;
  auto got = (*m)->MaskStruct(&in);
  // Has to stop the test on failure, as the lines below read through `got`.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  struct Case {
    std::string field;
    std::string got;
    std::string want;
  };
  // The expected texts follow the built-in table, which NewMasker installs; a changed row there
  // changes them here too.
  const std::vector<Case> cases = {
      {"untagged text", got->Name, "Alice Smith"},
      {"tagged text", got->Mobile, "138******78"},
      {"list", got->Emails[0] + " " + got->Emails[1], "b**@**** a*@****"},
      {"array", got->Ids[0] + " " + got->Ids[1], "1****************4 X1"},
      {"pointer", *got->Session, "abcdef**********abcdef"},
      {"null pointer", got->NoSession ? "set" : "null", "null"},
      {"struct fields", got->Contact.Email + " " + got->Contact.Note, "e**@***** note kept"},
      {"record not tagged struct", got->Untouched.Email, "raw@a.b"},
      {"other kinds", std::to_string(got->Age), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // The input, its pointee included, is left as it was.
  EXPECT_NE(got->Session.get(), in.Session.get());
  EXPECT_EQ(*in.Session, *before.Session);
  EXPECT_EQ(in.Mobile, before.Mobile);
  EXPECT_EQ(in.Emails, before.Emails);
  EXPECT_EQ(in.Contact.Email, before.Contact.Email);

  // Through a smart pointer the copy gets a target of its own.
  auto shared = std::make_shared<masktest::Person>(in);
  // The record type is deduced as the shared pointer itself, so the result holds a pointer and is
  // dereferenced twice below.
  auto via_pointer = (*m)->MaskStruct(&shared);
  ASSERT_TRUE(via_pointer.ok());
  EXPECT_NE(via_pointer->get(), shared.get());
  EXPECT_EQ((*via_pointer)->Mobile, "138******78");
  EXPECT_EQ(shared->Mobile, "13812345678");
}

TEST(MaskStructTest, Errors) {
  auto m = NewMasker("*");
  ASSERT_TRUE(m.ok());
  // The type is spelled out because a bare nullptr gives the template nothing to deduce it from.
  EXPECT_EQ((*m)->MaskStruct<masktest::Person>(nullptr).error().Message(), "input is nil");
  // Here the argument is a valid address of an empty smart pointer, a second way to be null that
  // must give the same error, not a masked default record.
  const std::shared_ptr<masktest::Person> null_person;
  EXPECT_EQ((*m)->MaskStruct(&null_person).error().Message(), "input is nil");
  // A string can be masked as a field, but at the top level it is not a described record and is
  // refused.
  const std::string text = "x";
  EXPECT_EQ((*m)->MaskStruct(&text).error().Message(), "input is not struct");
}

}  // namespace
}  // namespace ombradeidentify
