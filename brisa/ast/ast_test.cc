#include "brisa/ast/ast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/tasks.h"

namespace brisa::ast {
namespace {

std::string Enc(Node& n) {
  kit::Result<std::string> r = n.MarshalJSON();
  return r.ok() ? *r : "ERR:" + r.error().Message();
}

Node Parsed(std::string text) {
  Node n = Node::NewRaw(std::move(text));
  EXPECT_TRUE(n.Check().ok()) << n.Error();
  return n;
}

TEST(NewRaw, KindsAndErrors) {
  struct Case {
    std::string text;
    int64_t raw_type;  // t with its flags
    std::string raw;   // Raw() or the error message
  };
  const std::vector<Case> cases = {
      {"", KindError, "eof"},
      {"  [1, 2] tail", KindArray | FlagRaw, "[1, 2]"},
      {"\t{\"a\" : 1 }", KindObject | FlagRaw, "{\"a\" : 1 }"},
      {"12.50", KindNumber | FlagRaw, "12.50"},
      {"\"a\\n\"", KindString | FlagRaw, "\"a\\n\""},
      {"null", KindNull | FlagRaw, "null"},
      {"[1,,2]", KindError, "invalid char"},
      {"[1", KindError, "eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Node n = Node::NewRaw(c.text);
    EXPECT_EQ(n.RawType(), c.raw_type);
    if (c.raw_type == KindError) {
      EXPECT_EQ(n.Error(), c.raw);
      EXPECT_FALSE(n.Exists());
      continue;
    }
    EXPECT_TRUE(n.IsRaw());
    EXPECT_TRUE(n.Exists());
    EXPECT_EQ(n.Type(), c.raw_type & 0x7f);
    kit::Result<std::string> raw = n.Raw();
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(*raw, c.raw);
  }
  EXPECT_EQ(Node::NewRaw("").ErrorCode(), 1u);
}

TEST(Node, PredicatesOfLazyRawAndMissingNodes) {
  Node lazy = Parsed("[1, 2]");
  ASSERT_TRUE(lazy.Len().ok());  // parses one level: a lazy array
  EXPECT_EQ(lazy.RawType(), KindArray | FlagLazy);
  EXPECT_EQ(lazy.Type(), KindArray);
  EXPECT_TRUE(lazy.Exists());
  Node num = Parsed("33");
  EXPECT_EQ(num.Type(), KindNumber);
  EXPECT_TRUE(num.IsRaw());
  EXPECT_FALSE(Node().Exists());
  Node missing = Node::FromError(ErrNotFound());
  EXPECT_FALSE(missing.Exists());
  EXPECT_TRUE(kit::Is(missing.Check(), ErrNotFound()));
  EXPECT_EQ(missing.ErrorCode(), kCodeNotFound);
}

TEST(Chunked, GrowthKeepsChunksAndFollowsTheTailSequence) {
  LinkedNodes v;
  Node* first = nullptr;
  for (int i = 0; i < 17; ++i) {
    v.Push(Node::NewNumber(std::to_string(i)));
    if (i == 0) first = v.At(0);
  }
  EXPECT_EQ(v.Len(), 17);
  EXPECT_EQ(v.Cap(), 32);
  EXPECT_EQ(v.At(0), first);
  std::vector<Node> children(17, Node::NewNull());
  Node arr = Node::NewArray(children);
  EXPECT_EQ(*arr.Cap(), 32);
  EXPECT_EQ(*arr.Len(), 17);

  // Tail writes at positions 16, 32, 48: list capacities 1, 2, 4.
  LinkedNodes w;
  const std::vector<std::pair<int64_t, int64_t>> steps = {{16, 1}, {32, 2}, {48, 4}};
  for (auto [pos, cap] : steps) {
    w.Set(pos, Node::NewNull());
    EXPECT_EQ(w.TailCap(), cap) << pos;
  }
  EXPECT_EQ(w.Len(), 49);
  ASSERT_NE(w.At(17), nullptr);  // an unwritten position of a made chunk
  EXPECT_EQ(w.At(17)->Type(), KindNone);
  EXPECT_EQ(w.At(49), nullptr);

  std::vector<Node> too_short(48, Node::NewNull());
  w.ToSlice(&too_short);
  EXPECT_EQ(too_short[0].Type(), KindNull);  // nothing copied
  std::vector<Node> fits(49, Node::NewNull());
  w.ToSlice(&fits);
  EXPECT_EQ(fits[0].Type(), KindNone);
  EXPECT_EQ(fits[48].Type(), KindNull);
}

TEST(Chunked, MoveOne) {
  struct Case {
    int64_t src, dst;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 2, "[\"b\",\"c\",\"a\"]"},
      {2, 0, "[\"c\",\"a\",\"b\"]"},
      {1, 3, "[\"a\",\"b\",\"c\"]"},
      {1, 1, "[\"a\",\"b\",\"c\"]"},
  };
  for (const Case& c : cases) {
    Node n = Node::NewArray({Node::NewString("a"), Node::NewString("b"), Node::NewString("c")});
    // Move takes (dst, src).
    ASSERT_TRUE(n.Move(c.dst, c.src).ok());
    EXPECT_EQ(Enc(n), c.want) << c.src << "->" << c.dst;
  }
}

TEST(LinkedPairs, IndexedGetFindsTheRightPairAndSortIsStable) {
  LinkedPairs v;
  for (int i = 0; i < 20; ++i) v.Push(Pair::New("k" + std::to_string(i), Node::NewNumber(std::to_string(i))));
  // A pair whose stored hash collides with k3's.
  Pair odd = Pair::New("odd", Node::NewNumber("99"));
  odd.hash = KeyHash("k3");
  v.Push(std::move(odd));
  v.BuildIndex();
  ASSERT_TRUE(v.HasIndex());
  LinkedPairs::Found f = v.Get("k3");
  ASSERT_NE(f.pair, nullptr);
  EXPECT_EQ(f.pair->Key, "k3");  // the index points at "odd": the scan finds k3
  EXPECT_EQ(f.pos, 3);
  // A hash the index does not hold is absent without a scan, even though
  // "odd" sits at position 20 under another hash.
  EXPECT_EQ(v.Get("odd").pos, -1);
  EXPECT_EQ(v.Get("absent").pos, -1);

  LinkedPairs s;
  for (const char* k : {"b", "a", "ab", "", "a"})
    s.Push(Pair::New(k, Node::NewString(k == std::string("a") && s.Len() == 1 ? "first" : "x")));
  s.Sort();
  std::vector<std::string> keys;
  for (int64_t i = 0; i < s.Len(); ++i) keys.emplace_back(s.At(i)->Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "a", "ab", "b"}));
  EXPECT_EQ(*s.At(1)->Value.String(), "first");
}

TEST(LazyWalk, ReadsOnlyWhatIsAskedFor) {
  Node n = Parsed("[1, [2, 3], {\"a\": 4}]");
  Node* c = n.Index(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(n.RawType(), KindArray | FlagLazy);
  EXPECT_EQ(*n.Len(), 2);
  EXPECT_EQ(c->RawType(), KindArray | FlagRaw);
  EXPECT_EQ(*c->Raw(), "[2, 3]");
  EXPECT_EQ(n.Index(3), nullptr);
  EXPECT_EQ(n.RawType(), KindArray);  // walked to its end
  EXPECT_EQ(*n.Len(), 3);
}

TEST(LazyWalk, SyntaxErrorsLazilyAndInFull) {
  struct Case {
    std::string text;
    int64_t walked;      // children read when the walk stops
    uint64_t walk_code;  // the walk's error code; 0: it completes
    bool valid;          // read in full, it passes
  };
  const std::vector<Case> cases = {
      {"[1 2]", 1, 2, false},
      {"[1,]", 1, 0, false},
      {"[1, 2", 2, 1, false},
      {"[1, 2]", 2, 0, true},
      // A pair that fails half read (key, colon or value) is not kept.
      {"{\"a\": 1 \"b\": 2}", 1, 2, false},
      {"{\"a\": 1, 2: 3}", 1, 2, false},
      {"{\"a\": 1, \"b\" 2}", 1, 2, false},
      {"{\"a\": 1, \"b\": ]}", 1, 2, false},
      {"{\"a\": 1, \"b\": 2", 2, 1, false},
      {"{\"a\": 1, \"b\": 2}", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int64_t kind = c.text[0] == '{' ? KindObject : KindArray;
    // Past the last child: null for an array, the not-found node for an object.
    auto past_end = [](const Node* x) { return x == nullptr || x->ErrorCode() == kCodeNotFound; };
    Node n = Node::NewLazy(c.text);
    ASSERT_EQ(n.RawType(), kind | FlagLazy);
    Node* last = nullptr;
    for (int64_t i = 0;; ++i) {
      last = n.Index(i);
      if (past_end(last) || last->Type() == KindError) break;
    }
    EXPECT_EQ(*n.Len(), c.walked);
    if (c.walk_code == 0) {
      EXPECT_TRUE(past_end(last));
      EXPECT_EQ(n.RawType(), kind);
    } else {
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->ErrorCode(), c.walk_code);
      EXPECT_EQ(n.RawType(), kind | FlagLazy);  // stays lazy
      // Asked again, the same error, never a child read in part.
      EXPECT_EQ(n.Index(c.walked)->ErrorCode(), c.walk_code);
      if (kind == KindObject && c.walked == 1) {
        EXPECT_EQ(n.Get("b")->ErrorCode(), c.walk_code);  // not the pair read in part
      }
      EXPECT_EQ(*n.Len(), c.walked);
      // Reading the rest after the walk's error fails too, and never
      // resumes past the error.
      kit::Result<std::string> rest = n.MarshalJSON();
      EXPECT_FALSE(rest.ok()) << *rest;
      EXPECT_EQ(n.Type(), KindNone);
    }
    // Read in full, only valid text passes.
    Node full = Node::NewLazy(c.text);
    kit::Result<brisa::Value> v = full.Interface();
    EXPECT_EQ(v.ok(), c.valid) << (v.ok() ? "" : v.error().Message());
  }
}

TEST(LazyWalk, KeysAreUnescapedOnlyWhenEscaped) {
  const std::string text = "{\"plain\": 1, \"a\\u0062\": 2}";
  auto src = std::make_shared<const std::string>(text);
  Node n = Node::NewRaw(src);
  Node* v = n.Get("ab");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v->Int64(), 2);
  Pair* plain = n.IndexPair(0);
  ASSERT_NE(plain, nullptr);
  EXPECT_GE(plain->Key.data(), src->data());
  EXPECT_LT(plain->Key.data(), src->data() + src->size());
  Pair* escaped = n.IndexPair(1);
  EXPECT_EQ(escaped->Key, "ab");
}

TEST(UnmarshalJSON, EmptyTextIsEOF) {
  Node n = Node::NewNull();
  kit::Error e = n.UnmarshalJSON("");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "eof");
  EXPECT_EQ(n.ErrorCode(), 1u);
}

TEST(Load, ConcurrentReadersParseEachChildOnce) {
  std::string text = "{";
  constexpr int kChildren = 24;
  for (int i = 0; i < kChildren; ++i) {
    if (i > 0) text += ", ";
    text += "\"k" + std::to_string(i) + "\": {\"x\": [" + std::to_string(i) + ", {\"y\": \"v\"}]}";
  }
  text += "}";
  Node root = Node::NewRaw(text);
  ASSERT_TRUE(root.Load().ok());
  ASSERT_EQ(root.RawType(), KindObject);
  ASSERT_TRUE(root.Get("k0")->IsRaw());  // children stay raw under their own locks

  constexpr int kReaders = 8;
  std::vector<std::vector<const Node*>> seen(kReaders, std::vector<const Node*>(kChildren));
  std::vector<int64_t> sums(kReaders, 0);
  std::vector<kit::Task> tasks;
  for (int r = 0; r < kReaders; ++r) {
    tasks.push_back(kit::Go("ast-reader", [&, r] {
      for (int k = 0; k < kChildren; ++k) {
        const int i = (k + r * 3) % kChildren;
        Node* child = root.Get("k" + std::to_string(i));
        Node* x = child->Get("x");
        seen[r][i] = x;
        sums[r] += x->Index(0)->Int64().value_or(-1000);
        if (*x->GetByPath({long{1}, "y"})->String() != "v") sums[r] = -1;
        (void)child->Raw();
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  const int64_t want = kChildren * (kChildren - 1) / 2;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(sums[r], want) << r;
    // One parse per child: every reader got the node of the same container.
    EXPECT_EQ(seen[r], seen[0]) << r;
  }
}

TEST(Lookup, HolesIndexesAndPaths) {
  Node arr = Parsed("[10, 20, 30]");
  ASSERT_TRUE(arr.UnsetByIndex(1).ok());
  EXPECT_EQ(*arr.Index(1)->Int64(), 30);
  EXPECT_EQ(*arr.Len(), 2);
  std::vector<std::string> walked;
  ASSERT_TRUE(arr.ForEach([&](Node::Sequence s, Node* c) {
                   walked.push_back(s.String() + "=" + *c->String());
                   return true;
                 })
                  .ok());
  EXPECT_EQ(walked, (std::vector<std::string>{"Sequence(0, \"\")=10", "Sequence(1, \"\")=30"}));
  // An object's removed pair is stepped over too, and the walk stops when
  // the scanner says so.
  Node holed = Parsed(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
  ASSERT_TRUE(holed.Unset("b").ok());
  walked.clear();
  ASSERT_TRUE(holed
                  .ForEach([&](Node::Sequence s, Node* c) {
                    walked.push_back(s.String() + "=" + *c->Number());
                    return walked.size() < 2;
                  })
                  .ok());
  EXPECT_EQ(walked, (std::vector<std::string>{"Sequence(0, \"a\")=1", "Sequence(1, \"c\")=3"}));

  struct Case {
    std::string text;
    int64_t index;
    bool null;
    uint64_t code;
    std::string message;
  };
  const std::vector<Case> past_end = {
      {"[1, 2, 3]", 5, true, 0, ""},
      {"{\"a\": 1, \"b\": 2, \"c\": 3}", 5, false, 33, "value not exists"},
      {"33", 5, false, 34, "unsupported type: 33"},
  };
  for (const Case& c : past_end) {
    SCOPED_TRACE(c.text);
    Node n = Parsed(c.text);
    Node* got = n.Index(c.index);
    ASSERT_EQ(got == nullptr, c.null);
    if (c.null) continue;
    EXPECT_EQ(got->ErrorCode(), c.code);
    EXPECT_EQ(got->Error(), c.message);
  }

  Node obj = Parsed("{\"b\": 1, \"a\": 2, \"c\": 3}");
  Node* a = obj.Get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->Raw(), "2");
  EXPECT_EQ(*obj.Len(), 2);  // stopped after the key
  EXPECT_EQ(obj.Get("zz"), nullptr);

  Node str = Node::NewString("s");
  Node* bad = str.Get("a");
  EXPECT_FALSE(bad->Exists());
  EXPECT_TRUE(kit::Is(bad->Check(), ErrUnsupported()));

  Node path = Parsed("{\"a\": [5]}");
  EXPECT_EQ(*path.GetByPath({"a", long{0}})->Int64(), 5);
  EXPECT_EQ(path.GetByPath({}), &path);
  EXPECT_EQ(path.GetByPath({"b", long{0}}), nullptr);
  try {
    path.GetByPath({"a", int32_t{0}});
    ADD_FAILURE() << "no abort";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "path must be either int or string");
  }

  // Iterators over a lazy object read one pair ahead; a syntax error ends
  // them like the end of the container.
  Node lazy = Node::NewLazy("{\"a\": 1, \"b\": 2 \"c\": 3}");
  kit::Result<ObjectIterator> props = lazy.Properties();
  ASSERT_TRUE(props.ok());
  std::vector<std::string> keys;
  Pair pair;
  while (props->Next(&pair)) keys.emplace_back(pair.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));  // b came before the error; c never
  EXPECT_EQ(lazy.Get("c")->ErrorCode(), 2u);
  EXPECT_FALSE(lazy.Values().ok());
  Node list = Parsed("[1, 2]");
  kit::Result<ListIterator> values = list.Values();
  ASSERT_TRUE(values.ok());
  Node child;
  int64_t sum = 0;
  while (values->Next(&child)) sum += *child.Int64();
  EXPECT_EQ(sum, 3);
  EXPECT_TRUE(kit::Is(list.IndexOrGet(0, "x")->Check(), ErrUnsupported()));  // not an object
  Node obj2 = Parsed("{\"x\": 1, \"y\": 2}");
  EXPECT_EQ(*obj2.IndexOrGet(0, "y")->Int64(), 2);  // pair 0 is x: found by key
  EXPECT_EQ(*obj2.IndexOrGet(1, "y")->Int64(), 2);

  Node seven = Parsed("7");
  int calls = 0;
  ASSERT_TRUE(seven
                  .ForEach([&](Node::Sequence s, Node*) {
                    EXPECT_EQ(s.Index, -1);
                    ++calls;
                    return true;
                  })
                  .ok());
  EXPECT_EQ(calls, 1);
  std::string_view k = "k";
  EXPECT_EQ((Node::Sequence{2, &k}.String()), "Sequence(2, \"k\")");
}

TEST(TypedReading, Conversions) {
  enum Getter { kInt, kBool, kStr, kNum, kStrictInt, kFloat };
  struct Case {
    std::string name;
    Node node;
    Getter get;
    std::string want;  // the value as text, or "ERR:" and a part of the error
  };
  const std::vector<Case> cases = {
      {"int of 3.9", Parsed("3.9"), kInt, "3"},
      {"int of -3.9", Parsed("-3.9"), kInt, "-3"},
      {"int of \"12\"", Parsed("\"12\""), kInt, "12"},
      {"int of \"abc\"", Parsed("\"abc\""), kInt, "ERR:parse float \"abc\" fail: invalid syntax"},
      {"int of 1e300", Parsed("1e300"), kInt, "ERR:out of range"},
      {"strict int of 3.9", Parsed("3.9"), kStrictInt, "ERR:invalid syntax"},
      {"strict int of a string", Parsed("\"3\""), kStrictInt, "ERR:unsupported type"},
      {"bool of \"T\"", Parsed("\"T\""), kBool, "1"},
      {"bool of \"yes\"", Parsed("\"yes\""), kBool, "ERR:invalid syntax"},
      {"bool of 0.0", Parsed("0.0"), kBool, "0"},
      {"string of null", Parsed("null"), kStr, ""},
      {"number of null", Parsed("null"), kNum, "0"},
      {"number of boxed -42", Node::NewAny(-42), kNum, "-42"},
      {"string of boxed 2^64-1", Node::NewAny(uint64_t{18446744073709551615u}), kStr, "18446744073709551615"},
      {"string of boxed 1e6", Node::NewAny(1e6), kStr, "1e+06"},
      {"string of boxed 1e-5", Node::NewAny(1e-5), kStr, "1e-05"},
      {"string of boxed 0.5", Node::NewAny(0.5), kStr, "0.5"},
      {"string of boxed 123456.0", Node::NewAny(123456.0), kStr, "123456"},
      {"float of a lazy array", Node::NewLazy("[1]"), kFloat, "ERR:unsupported type"},
      {"string of a string with escapes", Parsed("\"a\\tb\""), kStr, "a\tb"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    kit::Error err;
    std::string got;
    switch (c.get) {
      case kInt:
      case kStrictInt: {
        kit::Result<int64_t> r = c.get == kInt ? c.node.Int64() : c.node.StrictInt64();
        r.ok() ? got = std::to_string(*r) : (err = r.error(), got);
        break;
      }
      case kBool: {
        kit::Result<bool> r = c.node.Bool();
        r.ok() ? got = (*r ? "1" : "0") : (err = r.error(), got);
        break;
      }
      case kStr:
      case kNum: {
        kit::Result<std::string> r = c.get == kStr ? c.node.String() : c.node.Number();
        r.ok() ? got = *r : (err = r.error(), got);
        break;
      }
      case kFloat: {
        kit::Result<double> r = c.node.Float64();
        r.ok() ? got = std::to_string(*r) : (err = r.error(), got);
        break;
      }
    }
    if (c.want.rfind("ERR:", 0) == 0) {
      ASSERT_TRUE(err) << got;
      EXPECT_NE(err.Message().find(c.want.substr(4)), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(TypedReading, GenericConversions) {
  Node big = Parsed("[18446744073709551616, {\"a\": 1, \"a\": 2}]");
  kit::Result<brisa::Value> v = big.Interface();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const brisa::Value::Array& arr = *v->if_array();
  EXPECT_EQ(*arr[0].if_double(), 18446744073709551616.0);
  EXPECT_EQ(*arr[1].Find("a"), brisa::Value(2.0));  // the last duplicate wins
  Node dup = Parsed("{\"a\": 1, \"a\": 2}");
  kit::Result<brisa::Value::Object> m2 = dup.Map();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->at("a"), brisa::Value(2.0));
  EXPECT_FALSE(dup.Array().ok());
  Node again = Parsed("[18446744073709551616]");
  EXPECT_EQ(again.Interface(true)->if_array()->at(0), brisa::Value(brisa::Number{"18446744073709551616"}));

  Node lazy = Node::NewLazy("[1, [2], {\"k\": null}]");
  kit::Result<brisa::Value> all = lazy.Interface();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->if_array()->size(), 3u);

  Node arr2 = Parsed("[1, 2, 3]");
  ASSERT_TRUE(arr2.UnsetByIndex(0).ok());
  kit::Result<std::vector<Node>> nodes = arr2.ArrayUseNode();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(*(*nodes)[0].Int64(), 2);
  Node obj = Parsed("{\"a\": 1, \"b\": 2}");
  ASSERT_TRUE(*obj.Unset("a"));
  kit::Result<std::map<std::string, Node, std::less<>>> m = obj.MapUseNode();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->count("b"), 1u);
}

TEST(Editing, SetAndUnset) {
  struct Case {
    std::string text;  // empty: a KindNone node
    bool replaced;
    std::string want;  // encoding, or "ERR:" and the error
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1}", true, "{\"a\":2}"},      {"{}", false, "{\"a\":2}"},
      {"null", false, "{\"a\":2}"},           {"", false, "{\"a\":2}"},
      {"[1]", false, "ERR:unsupported type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Node n = c.text.empty() ? Node() : Parsed(c.text);
    kit::Result<bool> r = n.Set("a", Node::NewNumber("2"));
    if (c.want.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want.substr(4));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.replaced);
    EXPECT_EQ(Enc(n), c.want);
  }

  Node n = Parsed("{\"a\": 1}");
  kit::Result<bool> bad = n.Set("b", Node::NewError(2, "boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(Enc(n), "{\"a\": 1}");  // untouched: still the raw text

  Node u = Parsed("{\"a\": 1, \"b\": 2}");
  EXPECT_TRUE(*u.Unset("a"));
  EXPECT_EQ(*u.Len(), 1);
  EXPECT_EQ(u.Get("a"), nullptr);
  EXPECT_EQ(Enc(u), "{\"b\":2}");
  EXPECT_FALSE(*u.Unset("x"));
}

TEST(Editing, DynamicValuesAndNodeForms) {
  Node obj = Parsed(R"({"a": 1, "b": [2, 3]})");
  ASSERT_TRUE(obj.SetAny("c", brisa::Value("x")).ok());
  Node arr = Parsed("[1]");
  ASSERT_TRUE(arr.AddAny(brisa::Value(int64_t{2})).ok());
  ASSERT_TRUE(arr.SetAnyByIndex(0, brisa::Value(true)).ok());
  EXPECT_EQ(Enc(obj), R"({"a":1,"b":[2, 3],"c":"x"})");  // untouched raw text stays as written
  EXPECT_EQ(Enc(arr), "[true,2]");

  // The pair at the hinted position, else the key's own position.
  Node::Located at = obj.IndexOrGetWithIdx(1, "b");
  EXPECT_EQ(at.index, 1);
  at = obj.IndexOrGetWithIdx(0, "c");
  EXPECT_EQ(at.index, 2);
  EXPECT_EQ(*at.node->String(), "x");

  // Containers give their child nodes; anything else is itself.
  kit::Result<Node::NodeForm> f = Parsed("[1, {\"k\": 2}]").InterfaceUseNode();
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(std::get<std::vector<Node>>(*f).size(), 2u);
  f = obj.InterfaceUseNode();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<2>(*f).size(), 3u);
  f = Parsed("12").InterfaceUseNode();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*std::get<Node>(*f).Int64(), 12);
}

TEST(Editing, IndexesPopMoveAddAndSort) {
  Node n = Node::NewNull();
  EXPECT_FALSE(*n.SetByIndex(0, Node::NewNumber("7")));
  EXPECT_EQ(Enc(n), "[7]");
  Node one = Parsed("[1]");
  kit::Result<bool> miss = one.SetByIndex(5, Node::NewNumber("7"));
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "value not exists");

  Node broken = Node::NewError(2, "boom");
  kit::Result<bool> on_error = broken.SetByIndex(0, Node::NewNumber("7"));
  ASSERT_FALSE(on_error.ok());
  EXPECT_EQ(on_error.error().Message(), "boom");

  Node arr = Parsed("[1, 2, 3]");
  ASSERT_TRUE(*arr.UnsetByIndex(1));
  EXPECT_EQ(*arr.Len(), 2);
  EXPECT_EQ(Enc(arr), "[1,3]");
  ASSERT_TRUE(arr.Pop().ok());
  EXPECT_EQ(Enc(arr), "[1]");
  ASSERT_TRUE(arr.Pop().ok());
  EXPECT_EQ(Enc(arr), "[]");
  EXPECT_EQ(*arr.Len(), 0);

  Node mv = Parsed("[\"a\", \"b\", \"c\"]");
  ASSERT_TRUE(*mv.UnsetByIndex(0));
  ASSERT_TRUE(mv.Move(0, 1).ok());
  EXPECT_EQ(Enc(mv), "[\"c\",\"b\"]");

  Node lazy = Node::NewLazy("[1, 2]");
  ASSERT_TRUE(lazy.Index(0) != nullptr);
  ASSERT_TRUE(lazy.Add(Node::NewNumber("3")).ok());
  EXPECT_EQ(*lazy.Len(), 3);
  EXPECT_EQ(Enc(lazy), "[1,2,3]");

  Node s1 = Parsed("{\"b\":1,\"a\":{\"d\":1,\"c\":2}}");
  ASSERT_TRUE(s1.SortKeys(false).ok());
  EXPECT_EQ(Enc(s1), "{\"a\":{\"d\":1,\"c\":2},\"b\":1}");
  Node s2 = Parsed("[{\"b\": 1, \"a\": {\"d\": 1, \"c\": 2}}]");
  ASSERT_TRUE(s2.SortKeys(true).ok());
  EXPECT_EQ(Enc(s2), "[{\"a\":{\"c\":2,\"d\":1},\"b\":1}]");
}

TEST(Encoding, RawTextIsCopiedByteForByte) {
  const std::string text = "{\"a\": [1, 2.50, \"x\\u0041\"], \"b\": {}}";
  Node n = Node::NewRaw(text);
  EXPECT_EQ(Enc(n), text);
  ASSERT_NE(n.Get("b"), nullptr);  // the root is read lazily, both pairs raw
  Node* a = n.Get("a");
  EXPECT_EQ(Enc(n), "{\"a\":[1, 2.50, \"x\\u0041\"],\"b\":{}}");
  ASSERT_NE(a->Index(1), nullptr);
  EXPECT_EQ(Enc(n), "{\"a\":[1,2.50,\"x\\u0041\"],\"b\":{}}");
}

TEST(Encoding, StringsHolesAndErrors) {
  struct Case {
    std::string name;
    Node node;
    std::string want;
  };
  Node holes = Parsed("[1, 2, 3]");
  (void)holes.UnsetByIndex(1);
  Node empty = Parsed("[1, 2, 3]");
  for (int i = 0; i < 3; ++i) (void)empty.UnsetByIndex(0);
  // Quoting outgrows the first buffer: every byte doubles.
  std::string many_quotes = "\"";
  for (int i = 0; i < 10000; ++i) many_quotes += "\\\"";
  many_quotes += "\"";
  const std::vector<Case> cases = {
      {"quote in a string", Node::NewString("a\"b"), "\"a\\\"b\""},
      {"empty string", Node::NewString(""), "\"\""},
      {"hole", holes, "[1,3]"},
      {"all removed", empty, "[]"},
      {"error node", Node::NewError(2, "boom"), "ERR:boom"},
      {"none", Node(), "ERR:value not exists"},
      {"boxed value", Node::NewAny(brisa::Value::Array{1, "x"}), "[1,\"x\"]"},
      {"string longer than a buffer", Node::NewString(std::string(10000, '"')), many_quotes},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Enc(c.node), c.want);
  }
}

TEST(SyntaxError, DescriptionAndMessages) {
  SyntaxError e(3, "[1,,2]", types::kErrInvalidChar);
  EXPECT_EQ(e.Description(), "Syntax error at index 3: invalid char\n\n\t[1,,2]\n\t...^..\n");
  EXPECT_EQ(e.Message(), "\"Syntax error at index 3: invalid char\\n\\n\\t[1,,2]\\n\\t...^..\\n\"");
  EXPECT_EQ(SyntaxError(0, "x", static_cast<types::ParsingError>(42)).ErrMessage(), "unknown error 42");
  Node plain = Node::FromError(kit::Error::New("disk on fire"));
  EXPECT_EQ(plain.ErrorCode(), 0u);
  EXPECT_EQ(plain.Error(), "disk on fire");
  // The walk's error nodes carry the description with the whole source.
  Node lazy = Node::NewLazy("[1,,2]");
  Node* bad = lazy.Index(1);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->ErrorCode(), 2u);
  EXPECT_EQ(bad->Error(), "Syntax error at index 3: invalid char\n\n\t[1,,2]\n\t...^..\n");
}

TEST(Nesting, HostileDepthIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Node n = Node::NewRaw(deep);
  EXPECT_EQ(n.ErrorCode(), uint64_t{types::kErrRecurseExceedMax});
  Node lazy = Node::NewLazy(deep);
  kit::Result<brisa::Value> v = lazy.Interface();
  ASSERT_FALSE(v.ok());
}

TEST(Nesting, WithinTheLimitOnAPooledTaskIsAnErrorNotACrash) {
  // A pooled task's stack may hold fewer levels than the parser's limit
  // (how many depends on the build): loading and converting a document
  // nested within the limit either succeed or stop with the nesting error,
  // never run into the guard page; a shallow document always loads.
  for (int depth : {50, 1000, 4000}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    std::string load_err, convert_err;
    kit::GoPooled("test/ast-nesting", [&] {
      Node n = Node::NewRaw(text);
      if (kit::Error e = n.Load()) load_err = e.Message();
      kit::Result<brisa::Value> v = Node::NewLazy(text).Interface();
      if (!v.ok()) convert_err = v.error().Message();
    }).Join();
    SCOPED_TRACE(depth);
    for (const std::string& err : {load_err, convert_err}) {
      if (depth == 50) {
        EXPECT_EQ(err, "");
      } else if (!err.empty()) {
        EXPECT_NE(err.find("recursion exceeded max depth"), std::string::npos) << err;
      }
    }
  }
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// Numbers are kept as their text while parsing: any valid number loads,
// encodes back unchanged (after a typed read too), and the typed readers
// convert it: too large for a double is a range error, too small is 0.
TEST(Numbers, KeptAsTextAndConvertedByTheReaders) {
  const struct {
    const char* text;
    bool f64_ok;
    double f64;
  } cases[] = {
      {"1e400", false, 0},     {"-1e400", false, 0},    {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0}, {"2.4e-324", true, 0.0}, {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"12.50", true, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string doc = std::string(R"({"a":)") + c.text + R"(,"b":2})";
    Node root = Node::NewRaw(doc);
    ASSERT_TRUE(root.Load().ok()) << root.Error();
    EXPECT_EQ(Enc(root), doc);
    Node* a = root.Get("a");
    kit::Result<double> f = a->Float64();
    EXPECT_EQ(f.ok(), c.f64_ok) << (f.ok() ? "" : f.error().Message());
    if (f.ok() && c.f64_ok) {
      EXPECT_EQ(*f, c.f64);
      EXPECT_EQ(std::signbit(*f), std::signbit(c.f64));
    }
    kit::Result<brisa::Value> v = a->Interface();
    EXPECT_EQ(v.ok(), c.f64_ok);
    kit::Result<brisa::Value> kept = a->Interface(true);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, brisa::Value(brisa::Number{c.text}));
    // A typed read leaves the member as it was.
    EXPECT_EQ(Enc(root), doc);
    Node lazy = Node::NewLazy(doc);
    EXPECT_EQ(Enc(lazy), doc);
  }
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// With a removed child, encoding and iterating walk the positions once:
// no logical index is looked up from the start (which made both quadratic).
TEST(Holes, EncodingAndIterationWalkThePositionsOnce) {
  constexpr int kChildren = 10000;
  std::string arr = "[", obj = "{";
  for (int i = 0; i < kChildren; ++i) {
    arr += (i > 0 ? "," : "") + std::to_string(i);
    obj += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  arr += "]";
  obj += "}";
  for (const std::string& text : {arr, obj}) {
    Node root = Node::NewRaw(text);
    ASSERT_TRUE(root.Load().ok());
    ASSERT_TRUE(root.UnsetByIndex(0).ok());
    const uint64_t before = PositionScans();
    const std::string out = Enc(root);
    int64_t seen = 0;
    if (root.Type() == KindArray) {
      kit::Result<ListIterator> it = root.Values();
      ASSERT_TRUE(it.ok());
      EXPECT_EQ(it->Len(), kChildren - 1);
      while (Node* c = it->NextRef()) seen += c->Int64().value_or(0) > 0 ? 1 : 0;
    } else {
      kit::Result<ObjectIterator> it = root.Properties();
      ASSERT_TRUE(it.ok());
      EXPECT_EQ(it->Len(), kChildren - 1);
      while (Pair* p = it->NextRef()) seen += p->Value.Int64().value_or(0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(seen, kChildren - 1);
    EXPECT_LE(PositionScans() - before, uint64_t{kChildren});
    // The same text as without the hole's child.
    EXPECT_EQ(out.find("\"k0\""), std::string::npos);
    EXPECT_EQ(out.substr(0, 4), text[0] == '[' ? "[1,2" : "{\"k1");
  }
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// Eight tasks load one fresh tree at once (Load is idempotent) and copy its
// nodes (MapUseNode, iterators) while others parse the same children for
// the first time.
TEST(Load, ConcurrentLoadsAndCopiesOfAFreshTree) {
  std::string text = "{";
  constexpr int kChildren = 32;
  for (int i = 0; i < kChildren; ++i) {
    text += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(i) + "\":{\"x\":[" + std::to_string(i) +
            ",{\"y\":\"v\"}],\"z\":" + std::to_string(i) + "}";
  }
  text += "}";
  for (int round = 0; round < 4; ++round) {
    Node root = Node::NewRaw(text);
    constexpr int kReaders = 8;
    std::atomic<int> ready{0};
    std::vector<int64_t> sums(kReaders, 0);
    std::vector<kit::Task> tasks;
    for (int r = 0; r < kReaders; ++r) {
      tasks.push_back(kit::Go("ast-loader", [&, r] {
        ready.fetch_add(1);
        while (ready.load() < kReaders) {
        }
        if (!(r % 2 == 0 ? root.Load() : root.LoadAll()).ok()) {
          sums[r] = -1;
          return;
        }
        kit::Result<std::map<std::string, Node, std::less<>>> m = root.MapUseNode();
        if (!m.ok() || m->size() != kChildren) {
          sums[r] = -2;
          return;
        }
        kit::Result<ObjectIterator> it = root.Properties();
        Pair p;
        while (it.ok() && it->Next(&p)) {
          Node child = p.Value;  // a copy while others parse it
          kit::Result<std::map<std::string, Node, std::less<>>> cm = child.MapUseNode();
          if (cm.ok()) sums[r] += (*cm)["z"].Int64().value_or(-1000);
        }
      }));
    }
    for (kit::Task& t : tasks) t.Join();
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(sums[r], kChildren * (kChildren - 1) / 2) << r;
  }
}

// A syntax error shows a window of at most 32 bytes of the source, also at
// the very end of a large text, and keeps no more of it.
TEST(SyntaxError, WindowIsBoundedAtTheEndOfALargeText) {
  std::string text = "{\"a\":[";
  while (text.size() < (4u << 20)) text += "12345678,";
  text += "1";  // cut off
  Node root = Node::NewRaw(text);
  EXPECT_FALSE(root.Valid());
  EXPECT_LT(root.Error().size(), 200u) << root.Error().substr(0, 200);
  Node loaded = Node::NewLazy(text);
  const kit::Error err = loaded.Load();
  ASSERT_TRUE(err);
  EXPECT_LT(err.Message().size(), 200u);
  const auto* se = kit::As<errors::SyntaxError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_LE(se->Src.size(), 32u);
  EXPECT_EQ(se->Pos, static_cast<int64_t>(text.size()));
}

// Error nodes handed out by lookups are not shared: writing through one
// changes no later result.
TEST(Lookup, ErrorNodesAreNotShared) {
  Node num = Node::NewNumber("1");
  Node* e = num.Get("a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type(), KindError);
  *e = Node::NewString("written");
  Node* again = num.Get("b");
  EXPECT_EQ(again->Type(), KindError);
  EXPECT_EQ(again->ErrorCode(), kCodeUnsupported);
  Node* idx = num.Index(3);
  *idx = Node::NewNull();
  EXPECT_EQ(num.Index(4)->Type(), KindError);
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// A container the parser made whole has a first chunk of exactly its
// children; appending after it goes to chunks of 16, and a child handed out
// before stays where it was, with its value.
TEST(Chunked, ParsedContainersAreSizedAndKeepTheirChildrenInPlace) {
  Node arr = Parsed("[1,\"two\",[3]]");
  ASSERT_TRUE(arr.Load().ok());
  Node* first = arr.Index(0);
  Node* nested = arr.Index(2);
  ASSERT_TRUE(nested->Index(0)->Exists());
  EXPECT_EQ(*arr.Cap(), 3);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(arr.Add(Node::NewNumber(std::to_string(100 + i))).ok());
  EXPECT_EQ(*arr.Cap(), 3 + 3 * 16);
  EXPECT_EQ(arr.Index(0), first);
  EXPECT_EQ(arr.Index(2), nested);
  EXPECT_EQ(*first->Int64(), 1);
  EXPECT_EQ(Enc(*nested), "[3]");
  EXPECT_EQ(*arr.Index(42)->Int64(), 139);

  Node obj = Parsed(R"({"a":1,"b\u0063":"x"})");
  ASSERT_TRUE(obj.Load().ok());
  Node* a = obj.Get("a");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(obj.Set("k" + std::to_string(i), Node::NewNull()).ok());
  EXPECT_EQ(obj.Get("a"), a);  // found through the key index the object now has
  EXPECT_EQ(*a->Int64(), 1);
  EXPECT_EQ(*obj.Get("bc")->String(), "x");
  EXPECT_EQ(*obj.Len(), 42);
}

// Copies of nodes and pairs keep what they point to after the tree they
// were taken from is gone: texts in the source (children the parser put in
// a container leave the source to it), unescaped texts, raw children under
// locks, lazy nodes and parse errors.
TEST(Ownership, CopiesOutliveTheirTree) {
  const std::string text = R"({"s":"plain","e":"esc\"aped","n":12.5,"o":{"x":[1,2]},"l":[true,null],"k\u0031":7})";
  struct Copies {
    std::vector<Node> nodes;
    std::vector<Pair> pairs;
  };
  auto take = [&](bool load) {
    Copies c;
    Node root = Node::NewRaw(text);
    if (load) {
      EXPECT_TRUE(root.Load().ok());
    }
    kit::Result<ObjectIterator> it = root.Properties();
    EXPECT_TRUE(it.ok());
    Pair p;
    while (it->Next(&p)) c.pairs.push_back(p);
    for (const char* k : {"s", "e", "n", "o", "l"}) c.nodes.push_back(*root.Get(k));
    Node moved = std::move(*root.Get("s"));
    c.nodes.push_back(std::move(moved));
    Node lazy = Node::NewLazy(text);
    c.nodes.push_back(*lazy.Get("o"));  // a lazy object, its walk not begun
    Node bad = Node::NewLazy(R"({"a":[1,}})");
    c.nodes.push_back(*bad.Get("a")->Index(1));  // the error node of the walk
    return c;
  };
  for (bool load : {false, true}) {
    SCOPED_TRACE(load ? "loaded" : "lazy");
    Copies c = take(load);
    ASSERT_EQ(c.nodes.size(), 8u);
    EXPECT_EQ(*c.nodes[0].String(), "plain");
    EXPECT_EQ(*c.nodes[1].String(), "esc\"aped");
    EXPECT_EQ(*c.nodes[2].Number(), "12.5");
    EXPECT_EQ(Enc(c.nodes[3]), R"({"x":[1,2]})");
    EXPECT_EQ(*c.nodes[3].Get("x")->Index(1)->Int64(), 2);
    EXPECT_EQ(Enc(c.nodes[4]), "[true,null]");
    EXPECT_EQ(*c.nodes[5].String(), "plain");
    EXPECT_EQ(*c.nodes[6].GetByPath({"x", long{0}})->Int64(), 1);
    EXPECT_EQ(c.nodes[7].Type(), KindError);
    EXPECT_NE(c.nodes[7].Error().find("invalid char"), std::string::npos) << c.nodes[7].Error();
    ASSERT_EQ(c.pairs.size(), 6u);
    // An unescaped key is the pair's own; the others need their container.
    EXPECT_EQ(c.pairs[5].Key, "k1");
    EXPECT_EQ(*c.pairs[5].Value.Int64(), 7);
    EXPECT_EQ(*c.pairs[1].Value.String(), "esc\"aped");
  }
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// Encodings far past the pool's first buffer and its largest (1 MiB) are
// whole: quoting that runs out of room in the middle of a string (half its
// bytes escaped) grows the buffer and goes on, and boxed values before and
// after, or one that itself takes the text past 1 MiB, are written in place.
TEST(Encoding, LargeResultsAreWholeAcrossTheBufferLimit) {
  auto escaped = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  const std::string plain(700 * 1024, 'p');
  std::string quotes(300 * 1024, 'q');
  for (size_t i = 0; i < quotes.size(); i += 2) quotes[i] = '"';  // half the bytes escaped
  std::string lines(900 * 1024, 'l');
  for (size_t i = 0; i < lines.size(); i += 97) lines[i] = '\n';
  std::vector<Node> children = {Node::NewAny(brisa::Value("boxed")),
                                Node::NewString(plain),
                                Node::NewString(quotes),
                                Node::NewString(lines),
                                Node::NewNumber("12.50"),
                                Node::NewAny(brisa::Value(brisa::Value::Array{brisa::Value(true)}))};
  Node arr = Node::NewArray(children);
  const std::string want =
      "[\"boxed\"," + escaped(plain) + "," + escaped(quotes) + "," + escaped(lines) + ",12.50,[true]]";
  kit::Result<std::string> got = arr.MarshalJSON();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
  // The same tree read back from its text encodes the same once walked.
  Node back = Parsed(*got);
  ASSERT_TRUE(back.Load().ok());
  for (int64_t i = 0; i < 6; ++i) ASSERT_TRUE(back.Index(i)->Check().ok());
  kit::Result<std::string> again = back.MarshalJSON();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == want);

  // A boxed value that itself takes the text past the limit.
  const std::string big(1536 * 1024, 'b');
  Node boxed = Node::NewArray({Node::NewString("a"), Node::NewAny(brisa::Value(big)), Node::NewNull()});
  kit::Result<std::string> b = boxed.MarshalJSON();
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(*b == "[\"a\",\"" + big + "\",null]");
}

}  // namespace
}  // namespace brisa::ast

namespace brisa::ast {
namespace {

// Every container below a loaded node, each checked while still raw: its
// text must be one whole value (it is where the parse of its parent stepped
// over it), then parsed.
void WalkRaw(Node* n, std::vector<std::string>* raws) {
  (void)n->ForEach([&](Node::Sequence, Node* c) {
    if (c == n) return true;
    if (c->IsRaw() && (c->Type() == KindArray || c->Type() == KindObject)) {
      kit::Result<std::string> raw = c->Raw();
      raws->push_back(raw.ok() ? *raw : "ERR");
    }
    WalkRaw(c, raws);
    return true;
  });
}

// A loaded tree steps over nested containers by where the first pass over
// its text found them to end: brackets, braces and quotes inside strings,
// escapes and runs of backslashes, and texts that cross the scan's 64-byte
// blocks at every offset give the same children as reading the text does.
TEST(Load, NestedContainersEndWhereTheirTextEnds) {
  const std::vector<std::string> members = {
      R"({"a":"[{]}","b":["]","}"],"c":{"[":{"{":[]}}})",
      R"(["a\"]","\\","\\\"]","x\\\\",[1,{"k\"}":"\\"}],"]]"])",
      R"({"]":[[[["deep"]]],{}],"":[]})",
      R"([")" + std::string(100, '\\') + R"(",[")" + std::string(70, 'x') + R"(\""],{"s":")" + std::string(63, '[') +
          R"("}])",
      "[[],{},[[]],{\"e\":{}}]",
  };
  std::string doc = "[";
  for (size_t i = 0; i < members.size(); ++i) doc += (i > 0 ? "," : "") + members[i];
  doc += "]";
  for (int shift = 0; shift <= 70; ++shift) {
    SCOPED_TRACE(shift);
    // A leading string moves every bracket by one byte per round.
    const std::string text = "[\"" + std::string(static_cast<size_t>(shift), 'p') + "\"," + doc + "]";
    Node root = Node::NewRaw(text);
    const uint64_t scans = ContainerScans();
    ASSERT_TRUE(root.Load().ok());
    std::vector<std::string> raws;
    WalkRaw(&root, &raws);
    EXPECT_EQ(ContainerScans(), scans);  // every end came from the first pass
    ASSERT_FALSE(raws.empty());
    EXPECT_EQ(raws.front(), doc);
    for (const std::string& raw : raws) EXPECT_TRUE(Node::NewRaw(raw).Check().ok()) << raw;
    // Compact text encodes back to itself once every node is parsed.
    EXPECT_EQ(Enc(root), text);
  }
}

// A backslash outside strings (text that was never validated) is left to
// the scanning skip, which reads it as any other byte: the container ends
// where the skip says, and reading into it gives the syntax error.
TEST(Load, BackslashOutsideStringsIsASyntaxErrorWhenRead) {
  Node lazy = Node::NewLazy(R"([{"a":[\"x"],"b":1}])");
  Node* child = lazy.Index(0);
  ASSERT_NE(child, nullptr);
  const uint64_t scans = ContainerScans();
  ASSERT_TRUE(child->Load().ok());
  EXPECT_EQ(ContainerScans(), scans + 1);
  EXPECT_EQ(*child->Get("b")->Int64(), 1);
  Node* a = child->Get("a");
  ASSERT_TRUE(a->IsRaw());
  EXPECT_EQ(*a->Raw(), R"([\"x"])");
  EXPECT_EQ(a->Index(0)->ErrorCode(), uint64_t{types::kErrInvalidChar});
}

// A text that NewRaw validated is parsed by only finding where each scalar
// ends; the values read are those of the checking parse of the same text
// (NewLazy): strings whose quote or escape falls on either side of a
// 16-byte step, escapes at the end of a string and of the text, blanks
// between tokens, and every form of number and literal.
TEST(Load, ValidatedTextReadsAsTheCheckingParseReadsIt) {
  std::vector<std::string> scalars = {
      R"("")", R"("\\")", R"("\"")", R"("a\u00e9\ud83d\ude00b")",       "0",
      "-0",    "12.5e-3", "1E+400",  "-123456789012345678901234567890", "true",
      "false", "null",
  };
  for (size_t n = 13; n <= 34; ++n) {
    const std::string body(n, 'x');
    scalars.push_back('"' + body + '"');
    scalars.push_back('"' + body + R"(\"")");
    scalars.push_back('"' + body.substr(0, n / 2) + R"(\n)" + body.substr(n / 2) + '"');
    scalars.push_back('"' + std::string(n - n % 2, '\\') + '"');
  }
  for (const std::string& sc : scalars) {
    SCOPED_TRACE(sc);
    const std::string key = sc[0] == '"' ? sc : R"("k")";
    for (const std::string& text :
         {"[" + sc + "]", "[ " + sc + " , {\"k\" : " + sc + " } ]", "{" + key + ":[" + sc + "]}", sc}) {
      SCOPED_TRACE(text);
      Node loaded = Node::NewRaw(text);
      ASSERT_TRUE(loaded.Load().ok()) << loaded.Error();
      Node checked = Node::NewLazy(text);
      kit::Result<brisa::Value> want = checked.Interface(true);
      ASSERT_TRUE(want.ok()) << want.error().Message();
      kit::Result<brisa::Value> got = loaded.Interface(true);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(Enc(loaded), Enc(checked));
    }
  }
}

// Text that was never validated (a lazy tree's raw children) is checked
// when it is loaded and read, scalar by scalar.
TEST(Load, TextNeverValidatedIsCheckedWhenRead) {
  const char* bad[] = {"tru", "nul", "fals", "01", "1.", "-", R"("a\x")", "\"a\tb\""};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    Node lazy = Node::NewLazy(std::string(R"([{"a":[)") + b + R"(],"b":1}])");
    Node* child = lazy.Index(0);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->Load().ok());
    EXPECT_EQ(*child->Get("b")->Int64(), 1);
    Node* a = child->Get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Index(0)->Type(), KindError);
    EXPECT_FALSE(Node::NewRaw(std::string("[") + b + "]").Check().ok());
  }
}

// A loaded tree ends the containers below it that it alone holds together
// with it; a container a copy also holds lives on with everything below it,
// at any depth and whichever containers around it end.
TEST(Ownership, CopiesOfParsedContainersOutliveTheirLoadedTree) {
  const std::string text = R"({"a":{"b":[{"c":"x\"y"},[1,[2]]],"d":[3]},"e":[[4,{"f":5}]],"g":{"h":{}}})";
  std::vector<Node> kept;
  std::vector<Pair> pairs;
  {
    Node root = Node::NewRaw(text);
    ASSERT_TRUE(root.Load().ok());
    std::vector<std::string> raws;
    WalkRaw(&root, &raws);  // every container below parsed
    ASSERT_EQ(Enc(root), text);
    ASSERT_FALSE(root.Get("a")->IsRaw());
    ASSERT_FALSE(root.GetByPath({"a", "b", long{1}, long{1}})->IsRaw());
    kept.push_back(*root.GetByPath({"a", "b"}));
    kept.push_back(*root.GetByPath({"a", "b", long{1}, long{1}}));
    kept.push_back(*root.GetByPath({"e", long{0}}));
    kept.push_back(*root.Get("g"));
    pairs.push_back(*root.Get("a")->IndexPair(1));
    // Held by the copy and by the tree: the copy outlives both.
    Node again = kept[0];
    kept.push_back(std::move(again));
  }
  EXPECT_EQ(Enc(kept[0]), R"([{"c":"x\"y"},[1,[2]]])");
  EXPECT_EQ(*kept[0].GetByPath({long{0}, "c"})->String(), "x\"y");
  EXPECT_EQ(Enc(kept[1]), "[2]");
  EXPECT_EQ(*kept[2].GetByPath({long{1}, "f"})->Int64(), 5);
  EXPECT_EQ(Enc(kept[3]), R"({"h":{}})");
  EXPECT_EQ(Enc(kept[4]), Enc(kept[0]));
  EXPECT_EQ(pairs[0].Key, "d");
  EXPECT_EQ(Enc(pairs[0].Value), "[3]");
  // Ending the outer copies first leaves the inner ones whole.
  kept.erase(kept.begin());
  kept.erase(kept.begin() + 2);
  EXPECT_EQ(Enc(kept[0]), "[2]");
  EXPECT_EQ(*kept[1].GetByPath({long{0}})->Int64(), 4);
}

}  // namespace
}  // namespace brisa::ast
