/*
 * Checks parsing and printing of tokens by table. The token is set to 7:8 before Init runs, so the
 * rows that expect an error also prove that a failed parse changes neither number. The rows reach
 * both ends of the account range: 4294967295 fits in 32 bits, and 4294967296 is refused.
 */
#include "lib/auth/auth.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(TokenTest, TextsByTable) {
  struct Case {
    std::string text;
    uint32_t account, project;
    std::string str, err;
  } cases[] = {
      {"12", 12, 0, "12", ""},
      {"12:34", 12, 34, "12:34", ""},
      {"1:0", 1, 0, "1", ""},
      {"4294967295:1", 4294967295u, 1, "4294967295:1", ""},
      {"1:2:3", 7, 8, "7:8", "unexpected number of items in authToken \"1:2:3\"; got 3; want 1 or 2"},
      {"x", 7, 8, "7:8", "cannot parse accountID from \"x\": parse \"x\" fail: invalid syntax"},
      {"1:y", 7, 8, "7:8", "cannot parse projectID from \"y\": parse \"y\" fail: invalid syntax"},
      {"4294967296", 7, 8, "7:8",
       "cannot parse accountID from \"4294967296\": parse \"4294967296\" fail: value out of range"},
      {"", 7, 8, "7:8", "cannot parse accountID from \"\": parse \"\" fail: invalid syntax"},
  };
  for (const Case& c : cases) {
    Token t;
    t.Set(7, 8);
    EXPECT_EQ(t.Init(c.text).Message(), c.err) << c.text;
    EXPECT_EQ(t.AccountID, c.account) << c.text;
    EXPECT_EQ(t.ProjectID, c.project) << c.text;
    EXPECT_EQ(String(&t), c.str) << c.text;
  }
  EXPECT_EQ(String(nullptr), "multitenant");
}

}  // namespace
}  // namespace auth
