#include "nubivo-sdk/nubivo/reader.h"

namespace nubivo {

namespace {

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
  if (auto n = HasLen()) return *n;
  if (auto* s = dynamic_cast<Seeker*>(r_.get())) return ComputeSeekerLength(*s);
  return int64_t{-1};
}

kit::Error ReaderSeekerCloser::Close() {
  if (auto* c = dynamic_cast<Closer*>(r_.get())) return c->Close();
  return {};
}

kit::Result<int64_t> SeekerLen(Seeker& s) {
  if (auto* r = dynamic_cast<ReaderSeekerCloser*>(&s)) return r->GetLen();
  return ComputeSeekerLength(s);
}

}  // namespace nubivo
