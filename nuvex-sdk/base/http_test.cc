#include "nuvex-sdk/base/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(HeaderFieldsTest, EveryValueIsAFieldAndEmptyValuesStay) {
  Header h;
  h.Set("x-quill-hashkey", "");
  h.Add("x-multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(ToFields(h), (http::Fields{{"X-Multi", "a"}, {"X-Multi", "b"}, {"X-Quill-Hashkey", ""}}));
  EXPECT_TRUE(ToFields(Header()).empty());
  // Received fields come back under canonical names, values in order.
  EXPECT_EQ(FromFields({{"x-multi", "a"}, {"X-MULTI", "b"}, {"x-quill-hashkey", ""}}), h);
}

// A header map cleared and filled again (the entries kept for reuse) holds
// the new headers only: no name, extra value or old value of the headers
// before, whichever way each is set; copies and comparisons see no kept
// entry.
TEST(HeaderReuseTest, FilledAgainAfterClearHoldsOnlyTheNewHeaders) {
  Header h;
  h.Set("x-quill-hashkey", "hk-1");
  h.Add("x-multi", "a");
  h.Add("x-multi", "b");
  h.Set("log-count", "64");
  h.Assign("x-long", std::string(100, 'v'));
  h.Clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h, Header());

  h.Add("x-multi", "c");                // a kept entry with two old values
  h.Assign("x-other", "short");         // a kept entry with a long old value
  h.Set("content-type", "text/plain");  // another kept entry
  h.SetValues("x-list", {"1", "2"});    // one kept entry more than is left
  h.Assign("x-new", "n");               // none left: a new entry
  Header want;
  want.Add("X-Multi", "c");
  want.Set("X-Other", "short");
  want.Set("Content-Type", "text/plain");
  want.SetValues("X-List", {"1", "2"});
  want.Set("X-New", "n");
  EXPECT_EQ(h, want);
  EXPECT_EQ(ToFields(h), ToFields(want));

  // Setting a name twice still makes one header; copies carry the headers.
  h.Set("x-new", "again");
  EXPECT_EQ(*h.Values("X-New"), std::vector<std::string>{"again"});
  Header copy = h;
  EXPECT_EQ(copy, h);
  copy.Clear();
  EXPECT_EQ(h.map().size(), 5u);
}

}  // namespace
}  // namespace base
