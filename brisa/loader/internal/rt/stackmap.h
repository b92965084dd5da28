// Stack maps of loaded code: one bit per 8-byte slot of a function's
// argument or local area, least significant bit first, 1 = the slot holds a
// pointer.
//
// The maps are data only: they are written into a module's function-data
// area (brisa/loader) so that the tables describe generated code completely,
// but nothing scans C++ stacks by them (our values are owned by C++ code,
// not by a collector).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisa::loaderrt {

// A growable list of bits.
class Bitmap {
 public:
  void Append(bool bit);
  // n copies of bit; n <= 0 appends nothing.
  void AppendMany(int64_t n, bool bit);
  int64_t size() const { return n_; }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  int64_t n_ = 0;
  std::vector<uint8_t> b_;
};

// A view of one bitmap of a StackMap; valid while the map lives.
struct BitVec {
  uint64_t N = 0;
  const uint8_t* B = nullptr;

  int Bit(uint64_t i) const { return (B[i / 8] >> (i % 8)) & 1; }
  // "BitVec { 1, 0, 1 }".
  std::string String() const;
};

// The serialised map record: N bitmaps of L bits each, back to back.
class StackMap {
 public:
  StackMap(int32_t n, int32_t l, std::vector<uint8_t> b) : n_(n), l_(l), b_(std::move(b)) {}

  int32_t N() const { return n_; }
  int32_t L() const { return l_; }
  BitVec Get(int i) const;
  // 8 + N * ((L + 7) / 8) bytes: N and L little-endian, then the bitmaps.
  std::vector<uint8_t> MarshalBinary() const;
  // "StackMap {", a line of four spaces and the BitVec text per bitmap, "}".
  std::string String() const;

 private:
  int32_t n_;
  int32_t l_;
  std::vector<uint8_t> b_;
};

class StackMapBuilder {
 public:
  void AddField(bool ptr) { b_.Append(ptr); }
  void AddFields(int64_t n, bool ptr) { b_.AppendMany(n, ptr); }
  // One bitmap holding the bits so far; the builder is unchanged, so Build
  // may be called again.
  StackMap Build() const;

 private:
  Bitmap b_;
};

// The map of one area from its flags, lowest slot first.
StackMap MapOf(const std::vector<bool>& flags);

}  // namespace brisa::loaderrt
