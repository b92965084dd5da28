#include "ombra/internal/util/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace ombrautil {
namespace {

using ::testing::UnorderedElementsAreArray;

struct ExpandCase {
  std::string word;
  std::vector<std::string> variants;
};

// Each result must equal the set exactly: a text twice is a fault too.
TEST(ExpandWordTest, GivesEachVariantOnce) {
  const std::vector<ExpandCase> cases = {
      {"password", {"password", "PASSWORD", "Password"}},
      {"ID", {"ID", "id", "Id"}},
      {"access_token",
       {"access_token", "accesstoken", "ACCESS_TOKEN", "ACCESSTOKEN", "Access_Token", "AccessToken", "access_Token",
        "accessToken"}},
      {"user_id",
       {"user_id", "userid", "USER_ID", "USERID", "User_Id", "UserId", "User_ID", "UserID", "user_Id", "userId"}},
      {"client_ip_addr",
       {"client_ip_addr", "clientipaddr", "CLIENT_IP_ADDR", "CLIENTIPADDR", "Client_Ip_Addr", "ClientIpAddr",
        "Client_IP_Addr", "ClientIPAddr", "client_Ip_Addr", "clientIpAddr"}},
      // Title lowers every character after the first, also past a hyphen.
      {"e-mail", {"e-mail", "E-MAIL", "E-mail"}},
      // The underscore splits, the hyphen joins: the keyword's own spelling
      // is not among its variants.
      {"x-api_key",
       {"x-api-key", "x-apikey", "X-API-KEY", "X-APIKEY", "X-api-Key", "X-apiKey", "x-api-Key", "x-apiKey"}},
      {"", {""}},
      // Consecutive underscores leave an empty part.
      {"a__b", {"a__b", "ab", "A__B", "AB", "a__B", "aB"}},
      // Only a whole part equal to an abbreviation is upper-cased.
      {"user_ids", {"user_ids", "userids", "USER_IDS", "USERIDS", "User_Ids", "UserIds", "user_Ids", "userIds"}},
      {"api_db_url",
       {"api_db_url", "apidburl", "API_DB_URL", "APIDBURL", "Api_Db_Url", "ApiDbUrl", "API_DB_URL", "api_Db_Url",
        "apiDbUrl"}},
      // Camel case already in the keyword is one part.
      {"accessToken", {"accessToken", "accesstoken", "ACCESSTOKEN", "Accesstoken"}},
      {"_", {"_", ""}},
      // Letters outside ASCII change case by the Unicode mapping.
      {"émail_ñame",
       {"émail_ñame", "émailñame", "ÉMAIL_ÑAME", "ÉMAILÑAME", "Émail_Ñame", "ÉmailÑame", "émail_Ñame", "émailÑame"}},
      // A byte outside valid UTF-8 stays only in the spelling as written.
      {"a\xff", {"a\xff", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"}},
      {"\xffq", {"\xffq", "\xEF\xBF\xBDq", "\xEF\xBF\xBDQ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<std::string> want = c.variants;
    // Build the expected set without repeats (the table may list a text of
    // two styles twice, as api_db_url does).
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_THAT(ExpandWord(c.word), UnorderedElementsAreArray(want));
  }
}

TEST(ExpandWordsTest, UnitesTheVariantsOfEveryKeyword) {
  EXPECT_TRUE(ExpandWords({}).empty());
  EXPECT_THAT(ExpandWords({"token", "Token"}), UnorderedElementsAreArray({"token", "TOKEN", "Token"}));
  EXPECT_THAT(ExpandWords({"ID", "e-mail", "ID"}),
              UnorderedElementsAreArray({"ID", "id", "Id", "e-mail", "E-MAIL", "E-mail"}));
}

// Expansion keeps no state: tasks expanding at once all get the whole set.
TEST(ExpandWordsTest, RunsFromManyTasksAtOnce) {
  const std::vector<std::string> words = {"émail_ñame", "user_id", "x-api_key"};
  const size_t want = ExpandWords(words).size();
  std::vector<size_t> got(8);
  std::vector<kit::Task> tasks;
  for (size_t i = 0; i < got.size(); ++i) {
    tasks.push_back(kit::Go("ombrautil/expand_test", [&, i] {
      for (int n = 0; n < 50; ++n) got[i] = ExpandWords(words).size();
    }));
  }
  for (auto& t : tasks) t.Join();
  for (size_t n : got) EXPECT_EQ(n, want);
}

}  // namespace
}  // namespace ombrautil
