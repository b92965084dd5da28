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

}  // namespace
}  // namespace base
