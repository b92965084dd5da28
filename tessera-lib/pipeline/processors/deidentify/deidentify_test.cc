#include "pipeline/processors/deidentify/deidentify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/tasks.h"
#include "ombra/detect/detect.h"
#include "pipeline/processors/deidentify/corpus_test_util.h"
#include "pipeline/processors/registerall/registerall.h"
#include "pipeline/processors/processors.h"
#include "pipeline/processors/yaml_processors.h"
#include "pipeline/processors/testing_test_util.h"

namespace deidentify {
namespace {

using conditions::testing::Contents;
using conditions::testing::MakeEvent;
using conditions::testing::Record;

// The engine of the embedded rule file, built once for the whole program.
SharedEngine& Shared() {
  static auto* shared = new SharedEngine();
  return *shared;
}

std::shared_ptr<const ombra::Engine> Engine() {
  auto e = Shared().Get();
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? *e : nullptr;
}

kit::Result<processors::ProcessorPtr> Build(const std::string& yaml, processors::testing::RecordingLog& log) {
  auto tree = config::NewConfigFrom(yaml);
  if (!tree) return tree.error();
  return New(**tree, log.Logger(), Shared());
}

// Per rule of the file, a value it masks and a near miss it leaves alone.
// `rule` is the rule that reports the hit (0: nothing is found).
TEST(RuleFileTest, EveryRuleHitsAndMisses) {
  struct Case {
    int64_t rule;
    std::string in;
    std::string want;
  };
  const std::string token =
      "ab0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefabcd-1.0.3";
  const std::vector<Case> cases = {
      {82, "id 110101199001011234 end", "id 1****************4 end"},
      {0, "id 110101199001011234x", "id 110101199001011234x"},
      {95, "real_name: 张三丰 ok", "real_name: 张****** ok"},
      {0, "real_name: 超级管理员", "real_name: 超级管理员"},
      {84, "bank_card: 6222 0212 3456 7890 123", "bank_card: **** **** **** ***0 123"},
      {0, "bank_card: 6222", "bank_card: 6222"},
      {86, "passport_no: E12345678 ok", "passport_no: E1*****78 ok"},
      {0, "passport_no: E1234 ok", "passport_no: E1234 ok"},
      {87, "hk_mo_eep: C12345678 ok", "hk_mo_eep: ********* ok"},
      {0, "hk_mo_eep: D12345678 ok", "hk_mo_eep: D12345678 ok"},
      {88, "tw_eep: T12345678 ok", "tw_eep: ********* ok"},
      {0, "tw_eep: X12345678 ok", "tw_eep: X12345678 ok"},
      {90, "gajmlw: H1234567890 ok", "gajmlw: *********** ok"},
      {0, "gajmlw: X1234567890 ok", "gajmlw: X1234567890 ok"},
      {91, "twjmlw: 1234567890 ok", "twjmlw: ********** ok"},
      {0, "twjmlw: 1234567 ok", "twjmlw: 1234567 ok"},
      {111, "mobile: 138 1234 5678 ok", "mobile: 138 **** **78 ok"},
      {0, "mobile: 138 1234 567 ok", "mobile: 138 1234 567 ok"},
      {112, "mobile: 13812345678", "mobile: 138******78"},
      {0, "user_id: 13812345678", "user_id: 13812345678"},
      {116, "token=abcdefghijklmnopqrstuvwxyz0123456789ABCD; next",
       "token=abcdef****************************89ABCD; next"},
      {0, "csrf_token=abcdefghijklmnopqrstuvwxyz0123456789ABCD; next",
       "csrf_token=abcdefghijklmnopqrstuvwxyz0123456789ABCD; next"},
      {117, "X-Keel-Token: " + token + " end", "X-Keel-Token: ab" + std::string(32, '*') + token.substr(34) + " end"},
      {0, "X-Keel-Token: ab0123 end", "X-Keel-Token: ab0123 end"},
      {178, "mail bob.smith@example.com ok", "mail b********@*********** ok"},
      {0, "mail bob@keel-corp.cn ok", "mail bob@keel-corp.cn ok"},
      // A value that begins with a letter of the connector set keeps it.
      {180, "passwd=Secr3t!pass end", "passwd=*********** end"},
      {0, "share_password=Secr3t!pass end", "share_password=Secr3t!pass end"},
      {343, "地址浙江省杭州市西湖路123号5栋2单元301室 ok", "地址浙江" + std::string(44, '*') + " ok"},
      {0, "浙江省杭州市 ok", "浙江省杭州市 ok"},
      {96, "birthday: 1990-01-31 ok", "birthday: ****-**-** ok"},
      {0, "birthday: 2990-01-31 ok", "birthday: 2990-01-31 ok"},
      {89, "user_age: 35 ok", "user_age: ** ok"},
      {0, "适用年龄: 35 ok", "适用年龄: 35 ok"},
      {166, "mac 3c:22:fb:01:aa:09 ok", "mac **:**:**:**:**:** ok"},
      {0, "mac 3c:22:fb:01 ok", "mac 3c:22:fb:01 ok"},
      {252, "imei: 123456789012345", "imei: ***************"},
      {0, "imeisv: 123456789012345", "imeisv: 123456789012345"},
      {104, "lat: 39.904200 ok", "lat: ********* ok"},
      {0, "lat: 39 ok", "lat: 39 ok"},
      {1016,
       "jwt eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c ok",
       "jwt " + std::string(127, '*') + " ok"},
      {0, "jwt eyJhbGciOiJIUzI1NiJ9.short ok", "jwt eyJhbGciOiJIUzI1NiJ9.short ok"},
      {1017, "验证码: 123456 ok", "验证码: ****** ok"},
      {0, "验证码: resp123 ok", "验证码: resp123 ok"},
      {1018, "login_token: 123e4567-e89b-12d3-a456-426614174000 ok", "login_token: " + std::string(36, '*') + " ok"},
      {0, "login_token: 123e4567 ok", "login_token: 123e4567 ok"},
      {1019, "credit_level: C3 ok", "credit_level: ** ok"},
      {0, "credit_level: C9 ok", "credit_level: C9 ok"},
      {1020, "ticket=keeloabc0123456789abcdef0123456789abc end", "ticket=keeloabc" + std::string(26, '*') + "abc end"},
      {0, "ticket=abc0123456789abcdef0123456789 end", "ticket=abc0123456789abcdef0123456789 end"},
      {1021, "client_secret=0123456789abcdef0123456789abcdef end", "client_secret=" + std::string(32, '*') + " end"},
      {0, "client_secret=0123456789abcdef end", "client_secret=0123456789abcdef end"},
      // The whitespace before the token belongs to the value.
      {1022, "Authorization: Bearer 123e4567-e89b-12d3-a456-426614174000 ok",
       "Authorization: Bearer" + std::string(37, '*') + " ok"},
      {0, "Authorization: bearer 123e4567-e89b-12d3-a456-426614174000 ok",
       "Authorization: bearer 123e4567-e89b-12d3-a456-426614174000 ok"},
      {0, "nothing sensitive here at all", "nothing sensitive here at all"},
  };
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  for (const auto& c : cases) {
    const std::string got = engine->DetectAndDeidentify(c.in, {});
    EXPECT_EQ(got, c.want) << c.rule << ": " << c.in;
    EXPECT_EQ(got.size(), c.in.size()) << c.in;
    const io::MatchList found = engine->Detect(c.in, {});
    if (c.rule == 0) {
      EXPECT_EQ(found.Len(), 0u) << c.in;
    } else {
      ASSERT_GE(found.Len(), 1u) << c.in;
      EXPECT_EQ(found.Items[0]->RuleID, c.rule) << c.in;
    }
  }
}

// Over the benchmark's corpora: every masked line keeps its byte length,
// and no sensitive value of a dense line is left in clear.
TEST(RuleFileTest, CorporaKeepTheirLengthAndHideEveryValue) {
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  testing::CorpusMaker maker(17);
  for (const auto corpus : {testing::Corpus::kClean, testing::Corpus::kDense, testing::Corpus::kMixed}) {
    for (const testing::CorpusLine& line : maker.Lines(corpus, 256)) {
      const std::string got = engine->DetectAndDeidentify(line.text, {});
      ASSERT_EQ(got.size(), line.text.size()) << line.text;
      for (const std::string& secret : line.secrets) EXPECT_EQ(got.find(secret), std::string::npos) << got;
    }
  }
}

// The values the detector's rules find in `text`, found the plain way: every
// hit tried with each of its rules, each link of a chain asked in turn
// through its extender, the forward chain before the backward one.
std::vector<detect::Found> FindLinkByLink(const detect::Detector& d, std::string_view text) {
  std::vector<anchor::Match> hits;
  if (kit::Error err = d.anchor_finder_store().SearchInto(text, &hits)) return {};
  std::vector<detect::Found> found;
  struct View {
    int64_t start = -1;
    int64_t end = -1;
  };
  for (const anchor::Match& hit : hits) {
    std::set<std::pair<int64_t, bool>> tried;
    // The registrations themselves, not what the hit's entries say of them.
    for (const anchor::HitRule& entry : hit.Rules) {
      const anchor::MatchRule* mr = entry.registration;
      if (!tried.insert({mr->RuleID, mr->InValue}).second) continue;
      auto it = d.compiled_rules().find(mr->RuleID);
      if (it == d.compiled_rules().end()) continue;
      const detect::CRule& rule = *it->second;
      if (rule.CAnchor.CExcluders.Exclude(text, hit.ByteStart, hit.ByteEnd)) continue;
      View cur = mr->InValue ? View{hit.ByteStart, hit.ByteEnd} : View{};
      std::vector<View> views;
      const auto run = [&](const detect::CChain& chain, int64_t pos, bool forward) -> std::optional<int64_t> {
        const int64_t edge = forward ? static_cast<int64_t>(text.size()) : 0;
        for (const auto& link : chain.CExtenders) {
          extension::Extent got = link->Extend(text, pos);
          if (!got.ok && pos == edge && !link->InValue()) got = {true, pos};
          if (!got.ok) return std::nullopt;
          if (link->InValue()) {
            const View piece = forward ? View{pos, got.pos} : View{got.pos, pos};
            if (cur.start == -1 && cur.end == -1) {
              cur = piece;
            } else if (forward ? cur.end == pos : cur.start == pos) {
              (forward ? cur.end : cur.start) = got.pos;
            } else {
              views.push_back(cur);
              cur = piece;
            }
          }
          pos = got.pos;
        }
        return pos;
      };
      const auto end = run(rule.CForward, hit.ByteEnd, true);
      if (!end || rule.CForward.CExcluders.Exclude(text, hit.ByteEnd, *end)) continue;
      const auto start = run(rule.CBackward, hit.ByteStart, false);
      if (!start || rule.CBackward.CExcluders.Exclude(text, *start, hit.ByteStart)) continue;
      views.push_back(cur);
      for (const View& v : views) {
        if (v.start < 0 || v.start >= v.end || v.end > static_cast<int64_t>(text.size())) continue;
        if (!rule.CValueExcluders.Exclude(text, v.start, v.end)) found.push_back({v.start, v.end, &rule});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const detect::Found& a, const detect::Found& b) {
    if (a.Rule->Priority != b.Rule->Priority) return a.Rule->Priority > b.Rule->Priority;
    return a.ByteStart < b.ByteStart;
  });
  std::vector<detect::Found> kept;
  for (const detect::Found& f : found) {
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const detect::Found& k) {
      return f.ByteStart < k.ByteEnd && k.ByteStart < f.ByteEnd;
    });
    if (!overlaps) kept.push_back(f);
  }
  return kept;
}

// Find runs the links as steps of a kind read once, and tests a backward
// chain's one-byte first link before the forward chain: over the corpora,
// cut at every kind of place so that texts begin and end inside and beside
// values, and over texts with Chinese punctuation, it finds what asking
// every link in turn finds.
TEST(RuleFileTest, FindAnswersAsLinkByLink) {
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  const auto detector = engine->detector();
  std::vector<std::string> texts = {"联系电话：13812345678，请回电",
                                    "设备 mac 00:1A:2B:3C:4D:5E，在线",
                                    "00:1A:2B:3C:4D:5E",
                                    "12:34:56:78:9a:bc:de",
                                    "邮箱alice@example.com。谢谢",
                                    "身份证号：11010119900307123X，已核验",
                                    "card_no=6222021234567890128 x=1",
                                    "token=" + std::string(40, 'a')};
  testing::CorpusMaker maker(23);
  std::mt19937 rng(29);
  for (const auto corpus : {testing::Corpus::kDense, testing::Corpus::kMixed}) {
    for (const testing::CorpusLine& line : maker.Lines(corpus, 200)) {
      texts.push_back(line.text);
      for (int cut = 0; cut < 4; ++cut) {
        const size_t from = rng() % line.text.size();
        texts.push_back(line.text.substr(from, rng() % (line.text.size() - from + 1)));
      }
    }
  }
  std::vector<detect::Found> got;
  for (const std::string& text : texts) {
    detector->Find(text, std::vector<io::CallOption>{}, &got);
    const std::vector<detect::Found> want = FindLinkByLink(*detector, text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Rule, want[i].Rule) << text;
      EXPECT_EQ(got[i].ByteStart, want[i].ByteStart) << text;
      EXPECT_EQ(got[i].ByteEnd, want[i].ByteEnd) << text;
    }
  }
}

TEST(RuleFileTest, EveryRuleCompiles) {
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  const auto d = engine->detector();
  EXPECT_EQ(d->profile()->BaseProfileID, 20240824);
  EXPECT_EQ(d->compiled_rules().size(), 27u);
  EXPECT_TRUE(d->compiled_failed_rules()->empty());
}

TEST(DeidentifyTest, Configuration) {
  processors::testing::RecordingLog log("deidentify");
  struct Case {
    std::string yaml;
    std::string error;   // empty: builds
    std::string string;  // the text form
  };
  const std::vector<Case> cases = {
      {"{fields: [a]}", "empty config", ""},
      {"{type: t}", "fields is empty", ""},
      {"{fields: [], type: t}", "fields is empty", ""},
      {"{fields: [a, b], type: t}", "", "deidentify=[fields: a, b,  type: t]"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.yaml, log);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok()) << c.yaml;
      EXPECT_NE(p.error().Message().find(c.error), std::string::npos) << c.yaml << ": " << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.yaml << ": " << p.error().Message();
    EXPECT_EQ((*p)->String(), c.string);
  }
}

// Every content of a listed key is masked, each keeping its byte length;
// other keys, clean values and missing keys stay as they were.
TEST(DeidentifyTest, RunMasksEveryContentOfAKey) {
  processors::testing::RecordingLog log("deidentify");
  auto p = Build("{fields: [msg, absent], type: t}", log);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto event = MakeEvent({{"msg", "mobile: 13812345678"},
                          {"other", "mobile: 13812345678"},
                          {"msg", "mail bob@keel-corp.cn"},
                          {"msg", "plain text"},
                          {"msg", "call 13912345678,"}});
  const auto result = (*p)->Run(&event);
  EXPECT_EQ(result.Event, &event);
  EXPECT_FALSE(result.Err);
  EXPECT_EQ(Contents(event), (Record{{"msg", "mobile: 138******78"},
                                     {"other", "mobile: 13812345678"},
                                     {"msg", "mail bob@keel-corp.cn"},
                                     {"msg", "plain text"},
                                     {"msg", "call 139******78,"}}));
}

// Lines as users write them, through the processor on the fields a chain
// parsed them into: Chinese punctuation and letters beside a value, a card
// or device number followed by a word, Base64 keys, passwords that begin
// with a connector letter, mobile numbers with separators or a country
// prefix, values that are the whole field, an address in upper case. Each
// value is masked, and nothing but the value.
TEST(DeidentifyTest, ValuesInTheTextsUsersWrite) {
  struct Case {
    std::string field;
    std::string in;
    std::string want;
  };
  const std::string key40 = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string token40 = "sT0k3nAbCdEfGhIjKlMnOpQrStUvWxYz01234567";
  const std::vector<Case> cases = {
      // Chinese text around the value; a letter with an accent after it.
      {"msg", "联系电话：13812345678，请回电", "联系电话：138******78，请回电"},
      {"msg", "身份证号：11010119900307123X，已核验", "身份证号：1****************X，已核验"},
      {"msg", "邮箱alice@example.com。谢谢", "邮箱a****@***********。谢谢"},
      {"msg", "银行卡号：6222021234567890128，金额", "银行卡号：***************0128，金额"},
      {"msg", "设备 mac 00:1A:2B:3C:4D:5E，在线", "设备 mac **:**:**:**:**:**，在线"},
      {"msg", "护照号：E12345678，签发", "护照号：E1*****78，签发"},
      {"msg", "phone=13812345678é", "phone=138******78é"},
      // A card or device number followed by a word keeps the blank.
      {"msg", "card_no=6222021234567890128 amount=5", "card_no=***************0128 amount=5"},
      {"msg", "bank_account_no=6222-0212-3456-7890-128 amount=1", "bank_account_no=****-****-****-***0-128 amount=1"},
      {"msg", "imei=862750817641880 model=x", "imei=*************** model=x"},
      // A Base64 key is masked whole; a value beginning with s, S or u
      // loses none of its letters to the connector.
      {"msg", "secret_key=" + key40, "secret_key=" + std::string(40, '*')},
      {"msg", "password=secret123", "password=*********"},
      {"msg", "SESSIONID=" + token40 + "; path=/",
       "SESSIONID=" + token40.substr(0, 6) + std::string(28, '*') + token40.substr(34) + "; path=/"},
      {"msg", "passwords: Secr3tword", "passwords: **********"},
      // Mobile numbers keep the digits of their plain form.
      {"msg", "tel 138-1234-5678 ok", "tel 138-****-**78 ok"},
      {"msg", "tel +8613812345678 ok", "tel +86138******78 ok"},
      {"msg", "tel 138 1234 5678 ok", "tel 138 **** **78 ok"},
      // Values that are the whole field.
      {"phone", "13812345678", "138******78"},
      {"id_no", "11010119900307123X", "1****************X"},
      {"card_no", "6222021234567890128", "***************0128"},
      {"token", token40, token40.substr(0, 6) + std::string(28, '*') + token40.substr(34)},
      {"password", "secret123", "*********"},
      {"email", "alice@example.com", "a****@***********"},
      // The key word in the value: the value is read as it stands.
      {"token", "token=" + token40, "token=" + token40.substr(0, 6) + std::string(28, '*') + token40.substr(34)},
      // An upper-case address.
      {"msg", "mail ALICE@EXAMPLE.COM ok", "mail A****@*********** ok"},
  };
  processors::testing::RecordingLog log("deidentify");
  auto p = Build("{fields: [msg, phone, id_no, card_no, token, password, email], type: t}", log);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  for (const auto& c : cases) {
    auto event = MakeEvent({{c.field, c.in}});
    (void)(*p)->Run(&event);
    const std::string got = Contents(event)[0].second;
    EXPECT_EQ(got, c.want) << c.field << "=" << c.in;
    EXPECT_EQ(got.size(), c.in.size()) << c.in;
  }
}

// The parsers' failure reports, as alarm and as log line: with the Parts'
// texts in a chain without a protecting processor, and with the field and
// the value's length in place of record text where deidentify follows, in
// the same chain (guarded by a condition, too) or in the global chain.
TEST(FailureReportTest, NoRecordTextBeforeAProtectingProcessor) {
  processors::Registry registry;
  registerall::RegisterAll(registry);
  struct Case {
    std::string processor;                  // its configuration as a chain entry
    std::string value;                      // of the field "content"; the processor fails on it
    std::string alarm, line;                // without a protecting processor
    std::string hidden_alarm, hidden_line;  // before one
  };
  const std::string secret = "phone=13800001234 password=Sup3rSecret!";
  const std::string obj = R"({"phone":"13800001234","password":"Sup3rSecret!"})";
  const std::string url = "http://h/?phone=13800001234&password=Sup3rSecret!%zz";
  const auto n = [](const std::string& v) { return std::to_string(v.size()); };
  // The scanner's error quotes the text it stopped at.
  const std::string json_error =
      R"("Syntax error at index 0: invalid char\n\n\tphone=13800001234 password=Sup3r\n\t^...............................\n")";
  const std::string time_error = "parse time(" + secret + R"() with format(%Y-%m-%d) fail: cannot parse "%Y")";
  const std::vector<Case> cases = {
      {R"(fullregex: {field: content, pattern: '(\d+)-(\w+)', keys: [a, b]})", secret,
       "no matching value, log is: " + secret + R"(, regex is: (\d+)-(\w+))",
       "FindAllCapturedSubstring fail: no match, value is: " + secret + R"(, pattern is: (\d+)-(\w+))",
       "no matching value, processor is: fullregex, field is: content, value length is: " + n(secret) +
           R"(, regex is: (\d+)-(\w+))",
       "FindAllCapturedSubstring fail: no match, processor is: fullregex, field is: content, value length is: " +
           n(secret) + R"(, pattern is: (\d+)-(\w+))"},
      {"kv: {field: content}", secret + " note",
       "kv parsed failed, kv_pair does not only contain key and value, log is: " + secret +
           " note, entry is: note, split_pattern is:  , kv_split_pattern is: =, quote is: , kv_pair is: [note]",
       "Split fail: kv_pair does not only contain key and value, value is: " + secret +
           " note, entry is: note, split_pattern is:  , kv_split_pattern is: =, quote is: , kv_pair is: [note]",
       "kv parsed failed, kv_pair does not only contain key and value, processor is: kv, field is: content, value "
       "length is: " +
           n(secret + " note") +
           ", entry length is: 4, split_pattern is:  , kv_split_pattern is: =, quote is: , "
           "kv_pair parts: 1",
       "Split fail: kv_pair does not only contain key and value, processor is: kv, field is: content, value length "
       "is: " +
           n(secret + " note") +
           ", entry length is: 4, split_pattern is:  , kv_split_pattern is: =, quote is: , "
           "kv_pair parts: 1"},
      {"json: {field: content}", secret, "json parsed failed\uff0clog is: " + secret + ", error is: " + json_error,
       "ObjectEach fail, value is: " + secret + ", error is: " + json_error,
       "json parsed failed\uff0cprocessor is: json, field is: content, value length is: " + n(secret),
       "ObjectEach fail, processor is: json, field is: content, value length is: " + n(secret)},
      {"json_extract: {field: content, json_path: a.b, new_field: out}", obj,
       "jsonExtract failed, json_path a.b not exist in log " + obj, "json_path: a.b not exist in value: " + obj,
       "jsonExtract failed, json_path a.b not exist in log, processor is: json_extract, field is: content, value "
       "length is: " +
           n(obj),
       "json_path: a.b not exist in value, processor is: json_extract, field is: content, value length is: " + n(obj)},
      {"url_parse: {field: content, allow_decode: true}", url,
       "decode url fail, url is: " + url + R"(, error is: invalid URL escape "%zz")",
       "decode url fail, url is: " + url + R"(, error is: invalid URL escape "%zz")",
       "decode url fail, processor is: url_parse, field is: content, value length is: " + n(url),
       "decode url fail, processor is: url_parse, field is: content, value length is: " + n(url)},
      {"strp_time: {field: content, format: '%Y-%m-%d', time_zone: 'GMT+08:00'}", secret,
       "parse time failed, log is: " + secret +
           ", format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: , error is: " + time_error,
       "parse fail, value is: " + secret +
           ", format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: , error is: " + time_error,
       "parse time failed, processor is: strp_time, field is: content, value length is: " + n(secret) +
           ", format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: ",
       "parse fail, processor is: strp_time, field is: content, value length is: " + n(secret) +
           ", format is: %Y-%m-%d, time_zone is: GMT+08:00, set_year is: "},
  };
  const std::string deidentify = "deidentify: {fields: [content], type: t}";
  const std::string guarded = "deidentify: {fields: [content], type: t, when: {has_fields: [content]}}";
  struct Report {
    std::string alarm, line;
  };
  // Runs the record through a chain of `entries` and gives the one alarm
  // and the one log line it reported.
  // The agent's global chain the rule chains below are built before.
  processors::GlobalChain global;
  auto run = [&](const std::vector<std::string>& entries, const std::string& value) -> Report {
    processors::testing::RecordingLog log("chain");
    std::vector<std::shared_ptr<config::C>> trees;
    for (const auto& e : entries) {
      auto tree = config::NewConfigFrom("{" + e + "}");
      EXPECT_TRUE(tree.ok()) << e;
      if (tree.ok()) trees.push_back(std::move(*tree));
    }
    auto chain = processors::New(
        trees, {.log = log.Logger(), .env = &osenv::Default(), .registry = &registry, .global = &global});
    EXPECT_TRUE(chain.ok()) << chain.error().Message();
    if (!chain.ok()) return {};
    auto event = MakeEvent({{"content", value}});
    (void)(*chain)->Run(&event);
    const auto alarms = log.Alarms();
    const auto lines = log.Messages();
    EXPECT_EQ(alarms.size(), 1u) << entries[0];
    EXPECT_EQ(lines.size(), 1u) << entries[0];
    return {alarms.empty() ? "" : alarms[0].message, lines.empty() ? "" : lines[0]};
  };
  auto clear = [&](const Report& r, const std::string& name) {
    for (std::string_view secret_part : {"13800001234", "Sup3rSecret"}) {
      EXPECT_EQ(r.alarm.find(secret_part), std::string::npos) << name << ": " << r.alarm;
      EXPECT_EQ(r.line.find(secret_part), std::string::npos) << name << ": " << r.line;
    }
  };
  for (const auto& c : cases) {
    const Report plain = run({c.processor}, c.value);
    EXPECT_EQ(plain.alarm, c.alarm) << c.processor;
    EXPECT_EQ(plain.line, c.line) << c.processor;
    for (const auto& later : {deidentify, guarded}) {
      const Report hidden = run({c.processor, "drop_fields: {fields: [other]}", later}, c.value);
      EXPECT_EQ(hidden.alarm, c.hidden_alarm) << c.processor << " then " << later;
      EXPECT_EQ(hidden.line, c.hidden_line) << c.processor << " then " << later;
      clear(hidden, c.processor);
    }
  }
  // A protecting processor in the global chain hides record text in every
  // rule's chain, which runs before it.
  ASSERT_FALSE(global.Init({*config::NewConfigFrom("{" + deidentify + "}")}, {.registry = &registry}));
  for (const auto& c : cases) {
    const Report hidden = run({c.processor}, c.value);
    EXPECT_EQ(hidden.alarm, c.hidden_alarm) << c.processor << " before the global chain";
    EXPECT_EQ(hidden.line, c.hidden_line) << c.processor << " before the global chain";
    clear(hidden, c.processor);
  }
}

// Processors built from one configuration share one engine: the rule file
// is compiled once.
TEST(DeidentifyTest, ManyProcessorsCompileOnce) {
  std::atomic<int> built{0};
  SharedEngine shared([&] {
    built.fetch_add(1);
    return BuildEmbeddedEngine();
  });
  processors::testing::RecordingLog log("deidentify");
  auto tree = config::NewConfigFrom("{fields: [msg], type: t}");
  ASSERT_TRUE(tree.ok());
  std::vector<processors::ProcessorPtr> procs;
  std::vector<kit::Task> tasks;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(kit::Go("deidentify_test", [&] {
      auto p = New(**tree, log.Logger(), shared);
      std::lock_guard<std::mutex> lock(mu);
      if (p.ok()) procs.push_back(std::move(*p));
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(procs.size(), 8u);
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(shared.builds(), 1);
}

// One instance run by 16 threads gives the one-thread results.
TEST(DeidentifyTest, SixteenThreadsOnOneInstance) {
  processors::testing::RecordingLog log("deidentify");
  auto p = Build("{fields: [msg], type: t}", log);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const std::vector<std::string> values = {"mobile: 13812345678", "mail bob.smith@example.com ok", "plain",
                                           "id 110101199001011234 end",
                                           "client_secret=0123456789abcdef0123456789abcdef"};
  std::vector<std::string> want;
  for (const auto& v : values) {
    auto e = MakeEvent({{"msg", v}});
    (void)(*p)->Run(&e);
    want.push_back(Contents(e)[0].second);
  }
  std::atomic<int> wrong{0};
  std::vector<kit::Task> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(kit::Go("deidentify_test", [&] {
      for (int n = 0; n < 50; ++n) {
        for (size_t i = 0; i < values.size(); ++i) {
          auto e = MakeEvent({{"msg", values[i]}});
          (void)(*p)->Run(&e);
          if (Contents(e)[0].second != want[i]) wrong.fetch_add(1);
        }
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(wrong.load(), 0);
}

// A rule naming "deidentify" builds its chain through the registry.
TEST(DeidentifyTest, BuiltThroughTheRegistry) {
  processors::Registry registry;
  registerall::RegisterAll(registry);
  processors::testing::RecordingLog log("deidentify");
  auto p = processors::testing::LoadFromYaml(kName, "{fields: [msg], type: t}",
                                             {.log = log.Logger(), .registry = &registry});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto event = MakeEvent({{"msg", "mobile: 13812345678"}});
  (void)(*p)->Run(&event);
  EXPECT_EQ(Contents(event), (Record{{"msg", "mobile: 138******78"}}));
}

}  // namespace
}  // namespace deidentify
