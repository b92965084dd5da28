/*
 * Finds out at run time what a wrapped reader can do, by casting it to Seeker, Lener or Closer,
 * and falls back to a neutral result when the cast fails. A missing reader takes the same
 * fallbacks, since dynamic_cast of a null pointer gives null.
 */
#include "nubivo-sdk/nubivo/reader.h"

#include <algorithm>
#include <cstring>

namespace nubivo {

namespace {

// With 25 bytes and the position at 10, the end is 25 and the result 15. The first failing seek
// ends the call with its error.
kit::Result<int64_t> ComputeSeekerLength(Seeker& s) {
  auto cur = s.Seek(0, Whence::Current);
  if (!cur) return cur.error();
  auto end = s.Seek(0, Whence::End);
  if (!end) return end.error();
  auto back = s.Seek(*cur, Whence::Start);
  if (!back) return back.error();
  return *end - *cur;
}

}  // namespace

kit::Result<size_t> ReaderSeekerCloser::Read(std::span<char> out) {
  if (!r_) return size_t{0};
  return r_->Read(out);
}

kit::Result<int64_t> ReaderSeekerCloser::Seek(int64_t offset, Whence whence) {
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return s->Seek(offset, whence);
  return int64_t{0};
}

bool ReaderSeekerCloser::IsSeeker() const { return dynamic_cast<Seeker*>(r_.get()) != nullptr; }

std::optional<int64_t> ReaderSeekerCloser::HasLen() const {
  if (auto* l = dynamic_cast<Lener*>(r_.get())) return l->Len();
  return std::nullopt;
}

kit::Result<int64_t> ReaderSeekerCloser::GetLen() {
  // A length the reader reports itself wins over seeking, even if it can do both.
  if (auto n = HasLen()) return *n;
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return ComputeSeekerLength(*s);
  return int64_t{-1};
}

kit::Error ReaderSeekerCloser::Close() {
  if (auto* c = dynamic_cast<Closer*>(r_.get())) return c->Close();
  return {};
}

kit::Result<size_t> BytesReader::Read(std::span<char> out) {
  auto size = static_cast<int64_t>(bytes_->size());
  // This check must come first: Seek may leave pos_ past the end, and the negative difference
  // below would turn into a huge size_t.
  if (pos_ >= size) return size_t{0};
  size_t n = std::min(out.size(), static_cast<size_t>(size - pos_));
  std::memcpy(out.data(), bytes_->data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

kit::Result<int64_t> BytesReader::Seek(int64_t offset, Whence whence) {
  int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos_ : static_cast<int64_t>(bytes_->size());
  int64_t next = base + offset;
  // pos_ is still unchanged here, so a refused seek keeps the old position.
  if (next < 0) return kit::Error::New("bytes reader: negative position");
  pos_ = next;
  return pos_;
}

bool IsReaderSeekable(const base::Body* r) {
  // The wrapper is itself a Seeker, so the plain cast below would say yes for every wrapped
  // reader.
  if (const auto* rsc = dynamic_cast<const ReaderSeekerCloser*>(r)) return rsc->IsSeeker();
  return dynamic_cast<const Seeker*>(r) != nullptr;
}

kit::Result<int64_t> SeekerLen(Seeker& s) {
  // Without this case a wrapper around an unseekable reader would give 0 - 0 = 0 instead of -1,
  // because its Seek returns 0.
  if (auto* r = dynamic_cast<ReaderSeekerCloser*>(&s)) return r->GetLen();
  return ComputeSeekerLength(s);
}

}  // namespace nubivo
