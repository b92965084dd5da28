// Standard-library layout facts that generated machine code relies on when it
// reads strings and lists directly (pointer and length) instead of calling
// out. Every fact is checked at build time against the library in use; a
// standard library with another layout fails to compile here rather than
// corrupt memory at run time. Writes never use these facts: they go through
// the container operations of the type description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisa::rt {

// std::string: {char* data; size_t size; union {char local[16]; size_t cap;}}.
inline constexpr size_t kStringBytes = 32;
inline constexpr size_t kStringDataOffset = 0;  // const char* to the bytes
inline constexpr size_t kStringSizeOffset = 8;  // size_t byte count

// std::vector<T>: {T* begin; T* end; T* end_of_storage}; the length is
// (end - begin) / sizeof(T), for every T except bool (std::vector<bool> is
// not a list and has no description).
inline constexpr size_t kVectorBytes = 24;
inline constexpr size_t kVectorBeginOffset = 0;
inline constexpr size_t kVectorEndOffset = 8;
inline constexpr size_t kVectorCapOffset = 16;

// std::unique_ptr<T> with the default deleter is exactly one T*.
inline constexpr size_t kUniquePtrBytes = 8;

namespace layout_check {

// The member offsets are private to the library types; an explicit
// instantiation may name private members, and the friend defined by it
// carries the offset out as a constant expression.
struct StringData {};
struct StringSize {};
struct VectorBegin {};
struct VectorEnd {};
struct VectorCap {};
struct StringVectorBegin {};
struct StringVectorEnd {};

template <class Tag, std::size_t N>
struct Offset {
  friend constexpr std::size_t OffsetOf(Tag) { return N; }
};
constexpr std::size_t OffsetOf(StringData);
constexpr std::size_t OffsetOf(StringSize);
constexpr std::size_t OffsetOf(VectorBegin);
constexpr std::size_t OffsetOf(VectorEnd);
constexpr std::size_t OffsetOf(VectorCap);
constexpr std::size_t OffsetOf(StringVectorBegin);
constexpr std::size_t OffsetOf(StringVectorEnd);

#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
template struct Offset<StringData, offsetof(std::string, _M_dataplus._M_p)>;
template struct Offset<StringSize, offsetof(std::string, _M_string_length)>;
template struct Offset<VectorBegin, offsetof(std::vector<int>, _M_impl._M_start)>;
template struct Offset<VectorEnd, offsetof(std::vector<int>, _M_impl._M_finish)>;
template struct Offset<VectorCap, offsetof(std::vector<int>, _M_impl._M_end_of_storage)>;
template struct Offset<StringVectorBegin, offsetof(std::vector<std::string>, _M_impl._M_start)>;
template struct Offset<StringVectorEnd, offsetof(std::vector<std::string>, _M_impl._M_finish)>;
#else
#error "brisa: the string and list layout facts are only known for libstdc++ with the C++11 ABI"
#endif

static_assert(sizeof(std::string) == kStringBytes);
static_assert(OffsetOf(StringData{}) == kStringDataOffset);
static_assert(OffsetOf(StringSize{}) == kStringSizeOffset);
static_assert(sizeof(std::string::size_type) == 8);

static_assert(sizeof(std::vector<int>) == kVectorBytes);
static_assert(sizeof(std::vector<std::string>) == kVectorBytes);
static_assert(OffsetOf(VectorBegin{}) == kVectorBeginOffset);
static_assert(OffsetOf(VectorEnd{}) == kVectorEndOffset);
static_assert(OffsetOf(VectorCap{}) == kVectorCapOffset);
static_assert(OffsetOf(StringVectorBegin{}) == kVectorBeginOffset);
static_assert(OffsetOf(StringVectorEnd{}) == kVectorEndOffset);

static_assert(sizeof(std::unique_ptr<int>) == kUniquePtrBytes);
static_assert(sizeof(std::unique_ptr<std::string>) == kUniquePtrBytes);
static_assert(sizeof(void*) == 8, "brisa targets 64-bit platforms");

}  // namespace layout_check
}  // namespace brisa::rt
