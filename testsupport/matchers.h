// gMock matchers for kit::Error and kit::Result.
//
//   EXPECT_THAT(err, testsupport::IsOk());
//   EXPECT_THAT(result, testsupport::IsOk());            // a Result<T> with a value
//   EXPECT_THAT(err, testsupport::HasKind(kit::ErrorKind::kNotFound));
//   EXPECT_THAT(err, testsupport::ErrorText(::testing::StartsWith("open ")));
//   EXPECT_THAT(result, testsupport::ErrorText("bad input"));
//
// A failing match prints the error's text. Each matcher accepts a kit::Error
// or any kit::Result<T>.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "kit/error_kind.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace testsupport {

namespace detail {

inline const kit::Error& ErrorOf(const kit::Error& e) { return e; }
template <class T>
kit::Error ErrorOf(const kit::Result<T>& r) {
  return r.ok() ? kit::Error() : r.error();
}

}  // namespace detail

// No error (for a Result: a value).
MATCHER(IsOk, "succeeds") {
  kit::Error err = detail::ErrorOf(arg);
  if (err) *result_listener << "fails with \"" << err.Message() << "\"";
  return !err;
}

// An error with `kind` somewhere in its chain.
MATCHER_P(HasKind, kind, "fails with an error of kind " + ::testing::PrintToString(static_cast<int>(kind))) {
  kit::Error err = detail::ErrorOf(arg);
  if (!err) {
    *result_listener << "succeeds";
    return false;
  }
  *result_listener << "fails with \"" << err.Message() << "\" of kind " << err.Kind();
  return kit::IsKind(err, kind);
}

// An error whose full text matches `m` (a string or a string matcher).
MATCHER_P(ErrorText, m, "fails with a text that " + ::testing::DescribeMatcher<std::string>(m)) {
  kit::Error err = detail::ErrorOf(arg);
  if (!err) {
    *result_listener << "succeeds";
    return false;
  }
  return ::testing::ExplainMatchResult(m, err.Message(), result_listener);
}

}  // namespace testsupport
