/*
 * Packs pointer flags into bytes and wraps them as map records that can be serialised, printed or
 * viewed one bitmap at a time.
 */
#include "brisa/loader/internal/rt/stackmap.h"

namespace brisa::loaderrt {

void Bitmap::Append(bool bit) {
  // A zero byte is added only when the last one is full, so false bits need no write. The ninth
  // flag finds n_ at 8 and opens byte 1.
  if (n_ == static_cast<int64_t>(b_.size()) * 8) b_.push_back(0);
  if (bit) b_[n_ / 8] |= static_cast<uint8_t>(1u << (n_ % 8));
  n_++;
}

void Bitmap::AppendMany(int64_t n, bool bit) {
  for (int64_t i = 0; i < n; i++) Append(bit);
}

std::string BitVec::String() const {
  std::string s = "BitVec { ";
  for (uint64_t i = 0; i < N; i++) {
    if (i > 0) s += ", ";
    s += Bit(i) != 0 ? '1' : '0';
  }
  return s + " }";
}

BitVec StackMap::Get(int i) const {
  // Each bitmap starts on a whole byte: 9 bits take 2 bytes, so bitmap i starts at 2 * i. The
  // index is not checked and must be below N.
  const size_t per = (static_cast<size_t>(l_) + 7) / 8;
  return BitVec{static_cast<uint64_t>(l_), b_.data() + static_cast<size_t>(i) * per};
}

std::vector<uint8_t> StackMap::MarshalBinary() const {
  std::vector<uint8_t> out;
  out.reserve(8 + b_.size());
  for (int32_t v : {n_, l_}) {
    for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
  }
  out.insert(out.end(), b_.begin(), b_.end());
  return out;
}

std::string StackMap::String() const {
  std::string s = "StackMap {";
  for (int i = 0; i < n_; i++) s += "\n    " + Get(i).String();
  return s + "\n}";
}

StackMap StackMapBuilder::Build() const { return StackMap(1, static_cast<int32_t>(b_.size()), b_.bytes()); }

StackMap MapOf(const std::vector<bool>& flags) {
  StackMapBuilder b;
  for (bool f : flags) b.AddField(f);
  return b.Build();
}

}  // namespace brisa::loaderrt
