// put_logs bodies: a proto::LogGroupList encoded as protocol buffers and, for
// compression type "lz4" (any letter case), compressed as one LZ4 block in
// the plain block format (no frame, header or checksum). Decompressing the
// block with the raw length gives the encoding exactly; the raw length
// travels beside the body (the client's raw-size header).
//
// Two forms:
//   - MarshalCompressBuf, for the send path: encodes once into a pooled
//     buffer of exactly the list's size and hands the body over in a pooled
//     buffer; the caller gives it back with ReleaseMarshalBuf.
//   - MarshalCompress, for the rarer service-log lists: fresh buffers.
// A compression type other than "lz4" sends the encoding unchanged from both.
//
// On failure the raw length is MarshalFailCode or CompressFailCode, the body
// is empty and every pooled buffer taken has been given back. Nothing is
// logged here. All functions are safe to call from many threads; the list
// must not be modified while it is being encoded.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/proto/log.h"
#include "common/util/marshal_buf.h"
#include "kit/errors.h"
#include "kit/result.h"

namespace util {

// Raw-length values that report a failure.
inline constexpr int64_t MarshalFailCode = -13;   // encoding the list failed
inline constexpr int64_t CompressFailCode = -17;  // the compressor failed

// Result of MarshalCompressBuf. On success `body` holds the bytes to send
// and belongs to the caller until ReleaseMarshalBuf.
struct MarshalBufResult {
  MarshalBuf body;
  int64_t raw_length = 0;  // encoded size, or a failure code
  kit::Error err;
};

// Result of MarshalCompress.
struct MarshalResult {
  std::vector<uint8_t> body;
  int64_t raw_length = 0;  // encoded size, or a failure code
  kit::Error err;
};

// Result of MarshalLogGroupListWithSize.
struct MarshalSizedResult {
  MarshalBuf buf;  // holds exactly `written` bytes; no storage on failure
  int64_t written = 0;
  kit::Error err;
};

// The body of one put_logs request in a pooled buffer. `list` may be null
// (an error). `compress_type` is output.quill.compress_type.
MarshalBufResult MarshalCompressBuf(const proto::LogGroupList* list, std::string_view compress_type);
// The same with the encoded size of each of the list's groups as its
// wrapper kept them (message::PbLogGroupListWrapper::GroupSizes), which
// spares measuring the list. Sizes that turn out not to match the list (a
// record changed after it was appended) are not trusted: the list is then
// measured afresh, so the body is right either way.
MarshalBufResult MarshalCompressBuf(const proto::LogGroupList* list, std::string_view compress_type,
                                    std::span<const int64_t> group_sizes);

// The same body in freshly allocated memory.
MarshalResult MarshalCompress(const proto::LogGroupList& list, std::string_view compress_type);

// Gives a body's buffer back to the pool. A buffer without storage is ignored.
void ReleaseMarshalBuf(MarshalBuf buf);

// Capacity an LZ4 block of n raw bytes may need: enough for the compressor's
// worst case and for the literal-only block.
inline constexpr int64_t CompressBufferSize(int64_t n) { return n + n / 255 + 16; }

// Size of the literal-only block of n bytes.
int64_t LiteralBlockSize(int64_t n);

// Writes `data` as an LZ4 block of one literal-only sequence into dst and
// returns the bytes written; an error (nothing written) when dst is shorter
// than LiteralBlockSize(data.size()).
kit::Result<int64_t> CopyIncompressible(std::span<const uint8_t> data, std::span<uint8_t> dst);

// Compresses src into dst (which should hold CompressBufferSize(src.size())
// bytes) as one LZ4 block. When the data does not shrink, the block is the
// literal-only block. Returns the block's length, or an error when the
// compressor fails.
kit::Result<int64_t> CompressBlock(std::span<const uint8_t> src, std::span<uint8_t> dst);

// Pool access and the sized encoding, exposed for the output's tests.

// An empty pooled buffer of at least `capacity` bytes.
MarshalBuf GetMarshalBuf(size_t capacity);
// Same as ReleaseMarshalBuf.
void PutMarshalBuf(MarshalBuf buf);
// Encodes `list`, whose encoded size is `size`, into a pooled buffer of that
// capacity. An encoding that does not fill exactly `size` bytes (the list
// changed since its size was taken) is an error, and the buffer goes back to
// the pool.
MarshalSizedResult MarshalLogGroupListWithSize(const proto::LogGroupList& list, int64_t size);

}  // namespace util
