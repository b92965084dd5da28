/*
 * Checks the text and order of the header lines by flattening the curl list into strings.
 */
#include "nuvex-sdk/base/curl_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// An empty list is a null pointer, for which the loop does not run.
std::vector<std::string> Lines(const CurlHeaderList& l) {
  std::vector<std::string> out;
  for (const curl_slist* p = l.get(); p != nullptr; p = p->next) out.emplace_back(p->data);
  return out;
}

TEST(CurlHeadersTest, EmptyValuesAreSentEmptyAndEmptyExtrasSkipped) {
  Header h;
  h.Set("x-quill-hashkey", "");
  h.Add("x-multi", "a");
  h.Add("x-multi", "b");
  // Header lines follow the map's name order, so X-Multi precedes the X-Quill-Hashkey that was set
  // before it; extras come last.
  EXPECT_EQ(Lines(CurlHeaders(h, {"Expect:", ""})),
            (std::vector<std::string>{"X-Multi: a", "X-Multi: b", "X-Quill-Hashkey;", "Expect:"}));
  EXPECT_TRUE(Lines(CurlHeaders(Header())).empty());
}

}  // namespace
}  // namespace base
