/*
 * Encodes remote-write records in the protobuf wire format, filling the buffer from its end
 * towards its start. A nested record's length is then known from the bytes just written, when its
 * prefix is due. For this reason the Write overloads take fields and repeated elements in reverse,
 * and the result reads forwards in order. Size() must agree with them byte for byte: Marshal
 * compares it with the buffer once, and BackWriter does no bounds check of its own.
 */
#include "lib/prompbmarshal/prompbmarshal.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "kit/errors.h"
#include "kit/fatal.h"

namespace prompbmarshal {
namespace {

constexpr char kTag1Bytes = 0x0A;    // field 1, length-delimited
constexpr char kTag2Bytes = 0x12;    // field 2, length-delimited
constexpr char kTag1Fixed64 = 0x09;  // field 1, 64-bit
constexpr char kTag2Varint = 0x10;   // field 2, varint

// A byte carries seven bits: 300 is 9 bits wide, and (9 + 6) / 7 gives 2 bytes. Zero has width 0
// but still takes one byte.
size_t VarintSize(uint64_t x) { return x == 0 ? 1 : (static_cast<size_t>(std::bit_width(x)) + 6) / 7; }

// The size of a length-delimited field holding n bytes.
size_t FieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// Shared by Size and Write, so both leave out the same values; -0.0 equals 0 and is left out too.
bool WritesValue(double v) { return v != 0 || std::isnan(v); }

// Writes backwards: each call puts its bytes right before pos() and moves
// pos() there. The caller checked that the buffer holds the whole encoding.
class BackWriter {
 public:
  explicit BackWriter(std::span<char> buf) : buf_(buf), pos_(buf.size()) {}

  size_t pos() const { return pos_; }

  void Byte(char c) { buf_[--pos_] = c; }
  void Bytes(std::string_view b) {
    pos_ -= b.size();
    if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
  }
  void Varint(uint64_t v) {
    // Room is taken first and then filled forwards, low seven bits first, with the top bit set on
    // all but the last byte: 300 becomes AC 02.
    pos_ -= VarintSize(v);
    size_t i = pos_;
    for (; v >= 0x80; v >>= 7) buf_[i++] = static_cast<char>((v & 0x7F) | 0x80);
    buf_[i] = static_cast<char>(v);
  }
  void Fixed64(uint64_t bits) {
    pos_ -= 8;
    // Shifting gives little-endian order whatever the host's byte order is.
    for (size_t k = 0; k < 8; k++) buf_[pos_ + k] = static_cast<char>(bits >> (8 * k));
  }
  // A length-delimited field whose content `write` puts in front.
  template <class F>
  void Field(char tag, F&& write) {
    // After write() the content lies between pos_ and end, so their difference is the length that
    // goes in front of it, and the tag goes before that.
    const size_t end = pos_;
    write();
    Varint(end - pos_);
    Byte(tag);
  }

 private:
  std::span<char> buf_;
  size_t pos_;
};

void Write(BackWriter& w, const Label& l) {
  if (!l.Value.empty()) w.Field(kTag2Bytes, [&] { w.Bytes(l.Value); });
  if (!l.Name.empty()) w.Field(kTag1Bytes, [&] { w.Bytes(l.Name); });
}

void Write(BackWriter& w, const Sample& s) {
  if (s.Timestamp != 0) {
    // A negative timestamp becomes a 64-bit value with the top bit set and takes ten bytes; Size()
    // makes the same cast.
    w.Varint(static_cast<uint64_t>(s.Timestamp));
    w.Byte(kTag2Varint);
  }
  if (WritesValue(s.Value)) {
    w.Fixed64(std::bit_cast<uint64_t>(s.Value));
    w.Byte(kTag1Fixed64);
  }
}

void Write(BackWriter& w, const TimeSeries& ts) {
  // A sample with zero value and zero timestamp has no content but still gets a tag and a length
  // of 0, so the number of samples is kept.
  for (auto it = ts.Samples.rbegin(); it != ts.Samples.rend(); ++it) w.Field(kTag2Bytes, [&] { Write(w, *it); });
  for (auto it = ts.Labels.rbegin(); it != ts.Labels.rend(); ++it) w.Field(kTag1Bytes, [&] { Write(w, *it); });
}

void Write(BackWriter& w, const WriteRequest& wr) {
  for (auto it = wr.Timeseries.rbegin(); it != wr.Timeseries.rend(); ++it) {
    w.Field(kTag1Bytes, [&] { Write(w, *it); });
  }
}

template <class R>
kit::Result<size_t> Marshal(const R& r, std::span<char> buf) {
  const size_t size = r.Size();
  if (buf.size() < size) {
    return kit::Errorf("marshal remote-write record fail: buffer of {} bytes is shorter than the record's {} bytes",
                       buf.size(), size);
  }
  BackWriter w(buf);
  Write(w, r);
  // The record occupies this many bytes at the end of buf; in a longer buffer the front is left
  // untouched.
  return buf.size() - w.pos();
}

}  // namespace

size_t Label::Size() const {
  return (Name.empty() ? 0 : FieldSize(Name.size())) + (Value.empty() ? 0 : FieldSize(Value.size()));
}

size_t Sample::Size() const {
  // 9 is one tag byte and eight bytes of the double.
  return (WritesValue(Value) ? 9 : 0) + (Timestamp != 0 ? 1 + VarintSize(static_cast<uint64_t>(Timestamp)) : 0);
}

size_t TimeSeries::Size() const {
  size_t n = 0;
  for (const Label& l : Labels) n += FieldSize(l.Size());
  for (const Sample& s : Samples) n += FieldSize(s.Size());
  return n;
}

size_t WriteRequest::Size() const {
  size_t n = 0;
  for (const TimeSeries& ts : Timeseries) n += FieldSize(ts.Size());
  return n;
}

kit::Result<size_t> Label::MarshalToSizedBuffer(std::span<char> buf) const { return Marshal(*this, buf); }
kit::Result<size_t> Sample::MarshalToSizedBuffer(std::span<char> buf) const { return Marshal(*this, buf); }
kit::Result<size_t> TimeSeries::MarshalToSizedBuffer(std::span<char> buf) const { return Marshal(*this, buf); }
kit::Result<size_t> WriteRequest::MarshalToSizedBuffer(std::span<char> buf) const { return Marshal(*this, buf); }

void WriteRequest::MarshalProtobuf(std::string* dst) const {
  const size_t at = dst->size();
  const size_t size = Size();
  dst->resize(at + size);
  // The span is made after the resize, which may move the string's data. It has exactly the
  // record's size, so the encoding starts directly behind what dst already held.
  kit::Result<size_t> n = MarshalToSizedBuffer(std::span<char>(dst->data() + at, size));
  if (!n || *n != size) kit::Fatal("BUG: remote-write request marshalled to an unexpected size");
}

}  // namespace prompbmarshal
