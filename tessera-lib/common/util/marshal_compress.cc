/*
 * Encodes log group lists into request bodies and, when asked, packs them as LZ4 blocks. The
 * MarshalCompressBuf overloads measure the list, encode it into a pooled buffer with
 * MarshalWithSize and pass the result to BodyOf, which hands it on or compresses it into a second
 * pooled buffer. MarshalCompress takes the same steps with plain vectors. CompressBlock falls back
 * to CopyIncompressible, so data that does not shrink still becomes a valid block. On failure,
 * raw_length carries a fail code beside the error.
 */
#include "common/util/marshal_compress.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/proto/wire.h"

namespace util {

namespace {

// Matches "lz4" in either letter case, ASCII only and independent of the locale. Other names, the
// empty one included, leave the body uncompressed.
bool IsLz4(std::string_view compress_type) {
  if (compress_type.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(compress_type[0]) == 'l' && lower(compress_type[1]) == 'z' && compress_type[2] == '4';
}

}  // namespace

// Size of an LZ4 block made of literals alone: one token byte, the extra length bytes needed from
// 15 up, and the data. For 14 bytes that is 15, for 15 bytes 17, and for 300 bytes 1 + 1 + 1 + 300
// = 303.
int64_t LiteralBlockSize(int64_t n) {
  if (n < 15) return 1 + n;
  return 1 + (n - 15) / 255 + 1 + n;
}

// Wraps the data in a single literal run that an LZ4 decoder reads like any other block. The room
// is checked before the first write, so a failure leaves dst untouched.
kit::Result<int64_t> CopyIncompressible(std::span<const uint8_t> data, std::span<uint8_t> dst) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t need = LiteralBlockSize(n);
  if (static_cast<int64_t>(dst.size()) < need) {
    return kit::Errorf("literal block of {} bytes does not fit a buffer of {} bytes", need, dst.size());
  }
  uint8_t* p = dst.data();
  // Lengths up to 14 fit the token's high nibble, so 5 bytes give 0x50. The value 15 there says
  // that more length bytes follow.
  if (n < 15) {
    *p++ = static_cast<uint8_t>(n << 4);
  } else {
    *p++ = 0xF0;
    // The remainder is written as 0xFF bytes plus a last byte below 255, which ends the length.
    // For n = 300 the rest is 285: one 0xFF, then 30. For n = 270 it is 255: one 0xFF, then a 0
    // that must still be written.
    int64_t rest = n - 15;
    const int64_t runs = rest / 255;
    std::memset(p, 0xFF, static_cast<size_t>(runs));
    p += runs;
    rest -= runs * 255;
    *p++ = static_cast<uint8_t>(rest);
  }
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  // Empty input thus becomes the single token byte 0.
  if (n > 0) std::memcpy(p, data.data(), static_cast<size_t>(n));
  return need;
}

kit::Result<int64_t> CompressBlock(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const int64_t n = static_cast<int64_t>(src.size());
  // Checked before the length is narrowed to int for the LZ4 call.
  if (n > LZ4_MAX_INPUT_SIZE) {
    return kit::Errorf("lz4: input of {} bytes exceeds the block limit of {} bytes", n, LZ4_MAX_INPUT_SIZE);
  }
  if (n > 0) {
    // A budget one byte below the input makes the compressor give up (and
    // return 0) as soon as the block would not be smaller than the data,
    // which is the "does not shrink" case.
    const int64_t budget = std::min<int64_t>(n - 1, static_cast<int64_t>(dst.size()));
    const int written =
        LZ4_compress_default(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
                             static_cast<int>(n), static_cast<int>(budget));
    if (written < 0) return kit::Errorf("lz4: compression of {} bytes failed with code {}", n, written);
    if (written > 0) return static_cast<int64_t>(written);
  }
  // Reached for empty input and when the compressor returned 0. That can also mean dst was too
  // small, in which case the copy succeeds if the literal block fits and otherwise reports the
  // shortage.
  return CopyIncompressible(src, dst);
}

// The result has size 0 and may have more capacity than asked for, since the pool hands out any
// idle buffer that is large enough.
MarshalBuf GetMarshalBuf(size_t capacity) {
  MarshalBuf buf = MarshalBufPool::Default().Take(capacity);
  if (buf.has_storage()) {
    buf.resize(0);
    return buf;
  }
  return MarshalBuf(capacity);
}

void PutMarshalBuf(MarshalBuf buf) { MarshalBufPool::Default().Put(std::move(buf)); }

void ReleaseMarshalBuf(MarshalBuf buf) { PutMarshalBuf(std::move(buf)); }

namespace {

// MarshalLogGroupListWithSize, with the list's group sizes when the caller
// has them (null: the encoder measures the groups).
MarshalSizedResult MarshalWithSize(const proto::LogGroupList& list, int64_t size,
                                   const std::span<const int64_t>* group_sizes) {
  MarshalSizedResult out;
  // A negative size would turn into a huge one in the casts to size_t below.
  if (size < 0) {
    out.err = kit::Errorf("marshal log group list with size {}: negative size", size);
    return out;
  }
  MarshalBuf buf = GetMarshalBuf(static_cast<size_t>(size));
  // Sets the exact size because the encoder aligns its output to the end of the span. A recycled
  // buffer of 4096 bytes must show only 1000 for an encoding of 1000.
  buf.resize(static_cast<size_t>(size));
  auto written =
      group_sizes ? list.MarshalToSizedBuffer(buf.span(), *group_sizes) : list.MarshalToSizedBuffer(buf.span());
  if (!written) {
    PutMarshalBuf(std::move(buf));
    out.err = kit::Errorf("marshal log group list with size {}: {}", size, written.error());
    return out;
  }
  if (*written != size) {
    // The encoding ends at the buffer's end; a shorter one would leave
    // stale bytes in front of it.
    PutMarshalBuf(std::move(buf));
    out.err = kit::Errorf("marshal log group list with size {}: encoding took {} bytes", size, *written);
    return out;
  }
  out.buf = std::move(buf);
  out.written = size;
  return out;
}

}  // namespace

MarshalSizedResult MarshalLogGroupListWithSize(const proto::LogGroupList& list, int64_t size) {
  return MarshalWithSize(list, size, nullptr);
}

namespace {

// The body of an encoding that succeeded: the encoding itself, or its LZ4
// block. Gives enc's buffer back when it is not the body.
MarshalBufResult BodyOf(MarshalSizedResult enc, std::string_view compress_type) {
  MarshalBufResult out;
  // The encoding itself is the body here, so its buffer moves on without a copy and raw_length
  // equals the body's size.
  if (!IsLz4(compress_type)) {
    out.body = std::move(enc.buf);
    out.raw_length = enc.written;
    return out;
  }
  MarshalBuf body = GetMarshalBuf(static_cast<size_t>(CompressBufferSize(enc.written)));
  // A recycled buffer can be larger than requested; all of its room is offered to the compressor.
  body.resize(body.capacity());
  auto written = CompressBlock(enc.buf.span(), body.span());
  // The block holds its own copy of the data by now, so the encoding goes back to the pool whether
  // or not compression succeeded.
  PutMarshalBuf(std::move(enc.buf));
  if (!written) {
    PutMarshalBuf(std::move(body));
    out.raw_length = CompressFailCode;
    out.err = written.error();
    return out;
  }
  body.resize(static_cast<size_t>(*written));
  out.body = std::move(body);
  // This is the length before compression. An LZ4 block does not record it, so a reader has to
  // learn it separately.
  out.raw_length = enc.written;
  return out;
}

MarshalBufResult MarshalFailed(kit::Error err) {
  MarshalBufResult out;
  out.raw_length = MarshalFailCode;
  out.err = std::move(err);
  return out;
}

// The list measured once: the encoder reuses the group sizes.
MarshalSizedResult MeasureAndMarshal(const proto::LogGroupList& list) {
  std::vector<int64_t> group_sizes;
  const int64_t size = list.SizeWithGroups(&group_sizes);
  // Only a view of group_sizes, which must therefore stay alive and unchanged during the encoding.
  const std::span<const int64_t> sizes(group_sizes);
  return MarshalWithSize(list, size, &sizes);
}

}  // namespace

MarshalBufResult MarshalCompressBuf(const proto::LogGroupList* list, std::string_view compress_type) {
  if (list == nullptr) return MarshalFailed(kit::Error::New("nil log group list"));
  MarshalSizedResult enc = MeasureAndMarshal(*list);
  if (enc.err) return MarshalFailed(std::move(enc.err));
  return BodyOf(std::move(enc), compress_type);
}

MarshalBufResult MarshalCompressBuf(const proto::LogGroupList* list, std::string_view compress_type,
                                    std::span<const int64_t> group_sizes) {
  if (list == nullptr) return MarshalFailed(kit::Error::New("nil log group list"));
  MarshalSizedResult enc;
  if (group_sizes.size() == list->LogGroups.size()) {
    int64_t size = 0;
    // A negative size counts as 0, since the cast to unsigned would make it enormous.
    for (int64_t n : group_sizes) size += proto::wire::DelimitedLen(static_cast<uint64_t>(n < 0 ? 0 : n));
    enc = MarshalWithSize(*list, size, &group_sizes);
  }
  // Sizes that do not match the list are not trusted: measure it afresh.
  if (group_sizes.size() != list->LogGroups.size() || enc.err) enc = MeasureAndMarshal(*list);
  if (enc.err) return MarshalFailed(std::move(enc.err));
  return BodyOf(std::move(enc), compress_type);
}

// Uses no pooled buffers, so the caller owns the returned vector outright and has nothing to give
// back.
MarshalResult MarshalCompress(const proto::LogGroupList& list, std::string_view compress_type) {
  MarshalResult out;
  auto encoded = list.Marshal();
  if (!encoded) {
    out.raw_length = MarshalFailCode;
    out.err = encoded.error();
    return out;
  }
  const int64_t raw = static_cast<int64_t>(encoded->size());
  if (!IsLz4(compress_type)) {
    out.body = std::move(*encoded);
    out.raw_length = raw;
    return out;
  }
  std::vector<uint8_t> body(static_cast<size_t>(CompressBufferSize(raw)));
  auto written = CompressBlock(*encoded, body);
  if (!written) {
    out.raw_length = CompressFailCode;
    out.err = written.error();
    return out;
  }
  // Cuts off the unused tail, as the vector was sized before the block's length was known.
  body.resize(static_cast<size_t>(*written));
  out.body = std::move(body);
  out.raw_length = raw;
  return out;
}

}  // namespace util
