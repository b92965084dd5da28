/*
 * Exercises the support code of the encoder: the state stack at its capacity limit, the pools that
 * lend stacks and buffers, the error texts, the byte-type test and the switch parser. Stacks and
 * buffers follow one cycle here: take one from its pool, use it, then give it back with the
 * matching Free call. Buffers are given back by move, so the old variable must not be relied on
 * afterwards. The pool tests check what the next taker relies on: a stack with sp at 0 and a
 * buffer of length 0.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

#include "brisa/internal/encoder/vars/env.h"
#include "brisa/internal/encoder/vars/errors.h"
#include "brisa/internal/encoder/vars/pools.h"
#include "brisa/internal/encoder/vars/stack.h"
#include "brisa/internal/rt/describe.h"

namespace vars_test {

// A byte type with its own text form: lists of it are not base64.
struct Level {
  uint8_t v = 0;
  kit::Result<std::string> MarshalText() const { return std::string("L"); }
};
BRISA_DESCRIBE_BEGIN(Level, "vars_test.Level")
  BRISA_FIELD(v, "")
BRISA_DESCRIBE_END()

}  // namespace vars_test

namespace brisa::vars {
namespace {

TEST(Stack, PushFailsWhenFullAndChangesNothing) {
  Stack* s = NewStack();
  ASSERT_EQ(s->sp, 0u);
  // The loop index is stored in x and its low two bits in f, so each state can be recognised
  // later: the last one holds x = 4095 and f = 4095 & 3 = 3.
  for (uint64_t i = 0; i < kMaxStack; i++) {
    ASSERT_TRUE(s->Save(static_cast<int64_t>(i), i & 3, s, nullptr)) << i;
  }
  EXPECT_EQ(s->Depth(), kMaxStack);
  State before = *s->Cur();
  // With 4096 states held, sp is 131072 and the free slot would lie past the end of sb, so Push
  // must refuse before it writes.
  EXPECT_FALSE(s->Push(State{-1, 9, nullptr, nullptr}));
  EXPECT_EQ(s->Depth(), kMaxStack);
  EXPECT_EQ(s->Cur()->x, before.x);

  int64_t x;
  uint64_t f;
  const void* p;
  alg::MapIterator* q;
  s->Load(&x, &f, &p, &q);
  EXPECT_EQ(x, static_cast<int64_t>(kMaxStack - 1));
  EXPECT_EQ(s->Depth(), kMaxStack);
  // Unlike Load, Drop lowers sp, so depth falls to 4095 and Top() is again a valid slot to
  // inspect.
  s->Drop(&x, &f, &p, &q);
  EXPECT_EQ(x, static_cast<int64_t>(kMaxStack - 1));
  EXPECT_EQ(f, (kMaxStack - 1) & 3);
  EXPECT_EQ(p, s);
  EXPECT_EQ(s->Depth(), kMaxStack - 1);
  // The popped slot is zeroed.
  EXPECT_EQ(s->Top()->x, 0);
  EXPECT_EQ(s->Top()->p, nullptr);
  State top = s->Pop();
  EXPECT_EQ(top.x, static_cast<int64_t>(kMaxStack - 2));
  s->Reset();
  EXPECT_EQ(s->sp, 0u);
  EXPECT_EQ(s->sb[0].x, 0);
  FreeStack(s);
}

TEST(Pools, BuffersStartAt4096AndLargeOnesAreDropped) {
  types::Bytes b = NewBytes();
  EXPECT_EQ(b.len, 0);
  EXPECT_GE(b.cap, kBufferSize);
  b.GrowTo(kMaxPooledBuffer + 1);
  // Kept only to compare addresses; it must not be dereferenced once the buffer is given back.
  char* big = b.data;
  FreeBytes(std::move(b));
  // Whatever the pool hands out now, it is not the dropped buffer.
  std::vector<types::Bytes> taken;
  for (int i = 0; i < 300; i++) {
    // Holding every buffer until the loop ends makes each call hand out a different one.
    taken.push_back(NewBytes());
    EXPECT_NE(taken.back().data, big);
    EXPECT_LE(taken.back().cap, kMaxPooledBuffer);
    EXPECT_EQ(taken.back().len, 0);
  }
  // A returned buffer comes back empty.
  types::Bytes c = NewBytes();
  c.Append("abc", 3);
  FreeBytes(std::move(c));
  types::Bytes d = NewBytes();
  EXPECT_EQ(d.len, 0);
  for (auto& t : taken) FreeBytes(std::move(t));
  FreeBytes(std::move(d));

  types::Bytes s = NewBuffer();
  EXPECT_GE(s.cap, kBufferSize);
  FreeBuffer(std::move(s));
}

TEST(Pools, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; i++) {
        types::Bytes b = NewBytes();
        b.Append("x", 1);
        Stack* s = NewStack();
        ASSERT_EQ(s->sp, 0u);
        s->Save(t, 0, nullptr, nullptr);
        // Balances the Save, so the stack goes back with sp at 0, as the check above expects of
        // the next one taken.
        s->Pop();
        FreeStack(s);
        FreeBytes(std::move(b));
      }
    });
  }
  // Destroying a std::thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
}

TEST(Errors, Texts) {
  EXPECT_EQ(ErrNestingTooDeep().Message(), "json: unsupported value: Value nesting too deep");
  EXPECT_EQ(ErrFloatNaNInf().Message(), "json: unsupported value: NaN or ±Infinite");
  kit::Error e = Error_number("a\"b");
  EXPECT_EQ(e.Message(), "json: unsupported value: invalid number literal: \"a\\\"b\"");
  const UnsupportedValueError* uv = kit::As<UnsupportedValueError>(e);
  ASSERT_NE(uv, nullptr);
  // The message carries the text quoted and escaped, while Value() returns it raw.
  EXPECT_EQ(uv->Value(), "a\"b");
  kit::Error t = ErrorUnsupportedType(rt::TypeOf<std::complex<float>>());
  EXPECT_EQ(t.Message(), "json: unsupported type: complex64");
  ASSERT_NE(kit::As<UnsupportedTypeError>(t), nullptr);
}

TEST(Errors, RaisePanicStopsTheProgram) {
  struct Header {
    const char* p;
    int64_t n;
  } h{nullptr, 5};
  EXPECT_DEATH(RaisePanic(1, &h), "has nil pointer while its length is not zero!");
  EXPECT_DEATH(RaisePanic(2, nullptr), "encoder error!");
}

TEST(IsSimpleByte, OnlyPlainBytes) {
  EXPECT_TRUE(IsSimpleByte(rt::TypeOf<uint8_t>()));
  EXPECT_FALSE(IsSimpleByte(rt::TypeOf<int8_t>()));
  EXPECT_FALSE(IsSimpleByte(rt::TypeOf<uint16_t>()));
  // Level is also a single unsigned byte, but its MarshalText gives it another text form.
  EXPECT_FALSE(IsSimpleByte(rt::TypeOf<vars_test::Level>()));
}

TEST(Switches, AnyNonEmptyValueTurnsOn) {
  EXPECT_TRUE(IsSet("0"));
  EXPECT_TRUE(IsSet("1"));
  EXPECT_TRUE(IsSet("false"));
  EXPECT_FALSE(IsSet(""));
  EXPECT_FALSE(IsSet(nullptr));
}

}  // namespace
}  // namespace brisa::vars
