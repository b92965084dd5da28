/*
 * Exercises handler lists by building them from small recording lambdas, running them on a
 * default-constructed Request and comparing what was recorded with the expected order. Edits are
 * checked twice over: through the names left in the list and, where functions change, through a
 * run. The last two tests leave the lists aside and look at request fields instead, the User-Agent
 * header and the error classification.
 */
#include "nubivo-sdk/request/handlers.h"

#include <gtest/gtest.h>

#include "nubivo-sdk/nubivoerr/nubivoerr.h"
#include "nubivo-sdk/request/request.h"

namespace request {
namespace {

// A list whose handlers record their names into `ran`.
struct Recorder {
  std::vector<std::string> ran;
  // The function captures `this`, so a Recorder must stay in place and outlive the lists that hold
  // its handlers. `says` separates entries that share a name: H("b", "b2") is listed as "b" but
  // records "b2".
  NamedHandler H(std::string name, std::string says = "") {
    if (says.empty()) says = name;
    return {name, [this, says](Request&) { ran.push_back(says); }};
  }
};

std::vector<std::string> Names(const HandlerList& l) {
  std::vector<std::string> out;
  for (const auto& h : l.list()) out.push_back(h.Name);
  return out;
}

TEST(HandlersTest, EditsByName) {
  Recorder rec;
  Request r;
  HandlerList l;
  l.PushBackNamed(rec.H("b"));
  l.PushFrontNamed(rec.H("a"));
  l.PushBackNamed(rec.H("c"));
  l.PushBackNamed(rec.H("b", "b2"));  // duplicates are kept
  l.PushBack([&](Request&) { rec.ran.push_back("anon"); });
  EXPECT_EQ(Names(l), (std::vector<std::string>{"a", "b", "c", "b", "__anonymous"}));

  // SwapNamed replaces every function of the name, keeping the name.
  EXPECT_TRUE(l.SwapNamed(rec.H("b", "B")));
  // A failed swap adds nothing, so "missing" appears neither in the run nor in the names below.
  EXPECT_FALSE(l.SwapNamed(rec.H("missing")));
  l.Run(r);
  // The second "b" was added to record "b2"; seeing "B" twice proves that both functions were
  // replaced.
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"a", "B", "c", "B", "anon"}));

  // Swap may rename.
  EXPECT_TRUE(l.Swap("c", rec.H("z")));
  // The first Swap renamed the entry to "z", so nothing is called "c" any more.
  EXPECT_FALSE(l.Swap("c", rec.H("y")));
  EXPECT_EQ(Names(l), (std::vector<std::string>{"a", "b", "z", "b", "__anonymous"}));

  // Remove takes every entry of the name, whatever its function.
  l.PushBackNamed(rec.H("b"));
  // The null function matches none of the stored ones, which shows that the name alone decides.
  l.Remove(NamedHandler{"b", nullptr});
  EXPECT_EQ(Names(l), (std::vector<std::string>{"a", "z", "__anonymous"}));
  l.RemoveByName("__anonymous");
  EXPECT_EQ(Names(l), (std::vector<std::string>{"a", "z"}));

  // SetBack/SetFront replace in place when the name is present.
  l.SetBackNamed(rec.H("a", "A"));
  // "f" and "e" are absent, so they go to the front and the back. "a" was present, so it kept its
  // place before "z" and only its function changed.
  l.SetFrontNamed(rec.H("f"));
  l.SetBackNamed(rec.H("e"));
  EXPECT_EQ(Names(l), (std::vector<std::string>{"f", "a", "z", "e"}));
  // Drops the five names recorded by the first run.
  rec.ran.clear();
  l.Run(r);
  EXPECT_EQ(rec.ran, (std::vector<std::string>{"f", "A", "z", "e"}));

  l.Clear();
  EXPECT_EQ(l.Len(), 0u);
}

TEST(HandlersTest, RunStopsOnErrorAndKeepsToItsEntries) {
  Request r;
  HandlerList l;
  l.AfterEachFn = HandlerListStopOnError;
  std::vector<std::string> ran;
  l.PushBackNamed({"one", [&](Request&) { ran.push_back("one"); }});
  l.PushBackNamed({"fails", [&](Request& req) {
                     req.Error = nubivoerr::New("Bad", "m");
                     // Recorded after Error is set: the stop function is asked only once the
                     // handler has returned, so a failing handler still finishes its body.
                     ran.push_back("fails, completely");
                   }});
  l.PushBackNamed({"never", [&](Request&) { ran.push_back("never"); }});
  l.Run(r);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "fails, completely"}));

  // A handler that appends to the running list does not run the new entry
  // in this run.
  HandlerList grow;
  int runs = 0;
  grow.PushBack([&](Request&) {
    ++runs;
    // Appending can reallocate the list's vector while this handler runs, so a run must not depend
    // on references into the live vector.
    grow.PushBack([&](Request&) { ++runs; });
  });
  Request clean;
  grow.Run(clean);
  EXPECT_EQ(runs, 1);
  // The append did take effect; it is just left for a later run.
  EXPECT_EQ(grow.Len(), 2u);

  // An empty list never calls the after-each function.
  HandlerList empty;
  int calls = 0;
  empty.AfterEachFn = [&](const HandlerListRunItem&) { return ++calls, true; };
  empty.Run(r);
  EXPECT_EQ(calls, 0);
}

TEST(HandlersTest, CopiesAreIndependent) {
  Handlers src;
  src.Validate.AfterEachFn = HandlerListStopOnError;
  // Null functions are fine here because these lists are never run.
  src.Build.PushBackNamed({"x", nullptr});
  src.Build.PushBackNamed({"y", nullptr});
  // One entry remains in storage that held two. If the copy shared that storage, pushing "z" below
  // could show through in `src`.
  src.Build.RemoveByName("y");  // spare storage behind the entries
  Handlers copy = src.Copy();
  copy.Build.PushBackNamed({"z", nullptr});
  copy.Complete.PushBackNamed({"c", nullptr});
  EXPECT_EQ(Names(src.Build), (std::vector<std::string>{"x"}));
  EXPECT_EQ(Names(copy.Build), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(src.Complete.Len(), 0u);
  EXPECT_TRUE(static_cast<bool>(copy.Validate.AfterEachFn));

  EXPECT_FALSE(copy.IsEmpty());
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_TRUE(static_cast<bool>(copy.Validate.AfterEachFn)) << "Clear keeps the after-each function";
}

TEST(HandlersTest, UserAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> extras;
    std::string before;
    std::string want;
  } cases[] = {
      {"no extras, empty header", {}, "", "nubivo-sdk/1.2"},
      {"extras", {"a", "b"}, "", "nubivo-sdk/1.2/(a; b)"},
      {"appended after a blank", {}, "app/3", "app/3 nubivo-sdk/1.2"},
  };
  for (const auto& c : cases) {
    Request r;
    // Without a `before` text the header is not touched, so the first two cases also cover a
    // request with no User-Agent and show that no leading blank is written.
    if (!c.before.empty()) r.HTTPRequest.header.Set("User-Agent", c.before);
    MakeAddToUserAgentHandler("nubivo-sdk", "1.2", c.extras)(r);
    EXPECT_EQ(r.HTTPRequest.header.Get("User-Agent"), c.want) << c.name;
  }
}

TEST(HandlersTest, RequestLevelClassification) {
  // One request is reused and changed step by step, so the order of the lines matters. With the
  // same code "Unknown", status 500 is retryable and 503 is a throttle instead, so here the status
  // decides.
  Request r;
  r.Error = nubivoerr::New("Unknown", "m");
  r.HTTPResponse = std::make_shared<base::HttpResponse>();
  r.HTTPResponse->status = 500;
  EXPECT_TRUE(r.IsErrorRetryable());
  EXPECT_FALSE(r.IsErrorThrottle());
  r.HTTPResponse->status = 503;
  EXPECT_FALSE(r.IsErrorRetryable());
  EXPECT_TRUE(r.IsErrorThrottle());
  r.HTTPResponse.reset();
  // With the response gone only the code is left, and the request's own list makes it a throttle.
  r.ThrottleErrorCodes = {"Unknown"};
  EXPECT_TRUE(r.IsErrorThrottle());
  r.Error = nubivoerr::New("ExpiredTokenException", "m");
  EXPECT_TRUE(r.IsErrorExpired());
  EXPECT_TRUE(r.IsErrorRetryable());
}

}  // namespace
}  // namespace request
