/*
 * Checks the exact wording of field problems, of whole collections and of nested paths, and how a
 * collection behaves once it is turned into an error value. Problems get their context by being
 * added to a collection, so the tests add first and read the text afterwards.
 */
#include "nubivo-sdk/request/params.h"

#include <gtest/gtest.h>

namespace request {
namespace {

TEST(ParamsTest, ProblemTexts) {
  struct Case {
    const char* name;
    std::shared_ptr<ErrInvalidParam> err;
    const char* context;
    const char* code;
    const char* want;
  } cases[] = {
      {"required", NewErrParamRequired("CiphertextBlob"), "DecryptInput", "ParamRequiredError",
       "ParamRequiredError: missing required field, DecryptInput.CiphertextBlob."},
      {"min length", NewErrParamMinLen("KeyId", 1), "DecryptInput", "ParamMinLenError",
       "ParamMinLenError: minimum field size of 1, DecryptInput.KeyId."},
      {"max length repeats the value", NewErrParamMaxLen("Policy", 4, "a long policy text"), "AssumeRoleInput",
       "ParamMaxLenError", "ParamMaxLenError: maximum size of 4, a long policy text, AssumeRoleInput.Policy."},
      {"empty context has no leading dot", NewErrParamRequired("RoleTrn"), "", "ParamRequiredError",
       "ParamRequiredError: missing required field, RoleTrn."},
  };
  for (const auto& c : cases) {
    // The problem itself carries no record name; Add writes the collection's context into the
    // shared object, which is why the text can be read from c.err below.
    ErrInvalidParams errs(c.context);
    errs.Add(c.err);
    EXPECT_EQ(c.err->Code(), c.code) << c.name;
    EXPECT_EQ(c.err->String(), c.want) << c.name;
    EXPECT_FALSE(c.err->OrigErr()) << c.name;
  }
  EXPECT_EQ(NewErrParamMinLen("K", 3)->MinLen(), 3);
  EXPECT_EQ(NewErrParamMaxLen("K", 7, "v")->MaxLen(), 7);
}

TEST(ParamsTest, CollectionTextAndErrorValue) {
  ErrInvalidParams empty("DecryptInput");
  // The text of an empty collection still has its summary line; only AsError treats having no
  // problems as success.
  EXPECT_EQ(empty.String(), "InvalidParameter: 0 validation error(s) found.\n");
  EXPECT_FALSE(empty.AsError()) << "a valid record returns no error";

  ErrInvalidParams errs("DecryptInput");
  errs.Add(NewErrParamRequired("CiphertextBlob"));
  errs.Add(NewErrParamMinLen("KeyId", 1));
  const char* want =
      "InvalidParameter: 2 validation error(s) found.\n"
      "- missing required field, DecryptInput.CiphertextBlob.\n"
      "- minimum field size of 1, DecryptInput.KeyId.\n";
  EXPECT_EQ(errs.String(), want);

  kit::Error err = errs.AsError();
  ASSERT_TRUE(err);
  // The outer error's message is the whole listing, while the batched view's Message below is just
  // the summary without code or problems.
  EXPECT_EQ(err.Message(), want);
  const auto* batched = nubivoerr::AsBatched(err);
  ASSERT_NE(batched, nullptr);
  EXPECT_EQ(batched->Code(), "InvalidParameter");
  EXPECT_EQ(batched->Message(), "2 validation error(s) found.");
  ASSERT_EQ(batched->OrigErrs().size(), 2u);
  const auto* first = nubivoerr::AsError(batched->OrigErrs()[0]);
  ASSERT_NE(first, nullptr);
  // The specific code survives both the cloning and the wrapping into an error value.
  EXPECT_EQ(first->Code(), "ParamRequiredError");
  EXPECT_EQ(nubivoerr::AsError(errs.OrigErr())->Code(), "InvalidParameter");
  EXPECT_EQ(nubivoerr::AsBatched(errs.OrigErr())->OrigErrs().size(), 2u);

  // The error value is a snapshot: later edits of the collection do not
  // change it.
  errs.Add(NewErrParamRequired("Other"));
  // The collection now holds three problems, but the error still lists two.
  EXPECT_EQ(err.Message(), want);
}

TEST(ParamsTest, NestedPaths) {
  ErrInvalidParams inner("Tag");
  inner.Add(NewErrParamRequired("Key"));
  ErrInvalidParams outer("AssumeRoleInput");
  outer.AddNested("Tags[0]", inner);
  ASSERT_EQ(outer.Len(), 1u);
  // The inner context "Tag" is gone: the path names the field that holds the record, not the
  // record's type.
  EXPECT_EQ(outer.errs()[0]->Field(), "AssumeRoleInput.Tags[0].Key");

  // Two levels: the outer record's name is put in front.
  ErrInvalidParams leaf("C");
  leaf.Add(NewErrParamMinLen("K", 2));
  ErrInvalidParams mid("B");
  mid.AddNested("a", leaf);
  ErrInvalidParams top("Top");
  // The problem starts as "C.K", becomes "B.a.K" in `mid` and "Top.b.a.K" here: the context is
  // replaced at each level, and the nested path grows at its front.
  top.AddNested("b", mid);
  EXPECT_EQ(top.errs()[0]->Field(), "Top.b.a.K");
  // The collection's text uses the same full path as Field.
  EXPECT_EQ(top.String(), "InvalidParameter: 1 validation error(s) found.\n- minimum field size of 2, Top.b.a.K.\n");
}

}  // namespace
}  // namespace request
