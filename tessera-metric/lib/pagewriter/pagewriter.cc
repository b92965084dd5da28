/*
 * Escapes text for JSON and HTML and passes it on in small writes through reusable writers. A
 * Pooled takes a Writer from a mutex-guarded free list, or makes one, and binds it to the output;
 * its destructor unbinds the writer and gives it back. The channels all end in W, which keeps the
 * first error and drops what follows.
 */
#include "lib/pagewriter/pagewriter.h"

#include <mutex>
#include <vector>

#include "kit/forever.h"

namespace pagewriter {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Writers given back, ready for the next page.
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Writer>> free;
};

Pool& WriterPool() {
  static kit::Forever<Pool> pool;
  return pool.value;
}

}  // namespace

void AppendJSONString(std::string* dst, std::string_view s) {
  dst->push_back('"');
  // Read as unsigned, so that bytes from 0x80 up are not negative and do not fall into the c <
  // 0x20 branch.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        *dst += "\\n";
        break;
      case '\r':
        *dst += "\\r";
        break;
      case '\t':
        *dst += "\\t";
        break;
      case '\b':
        *dst += "\\b";
        break;
      case '\f':
        *dst += "\\f";
        break;
      case '"':
        *dst += "\\\"";
        break;
      case '\\':
        *dst += "\\\\";
        break;
      case '<':
        *dst += "\\u003c";
        break;
      case '\'':
        *dst += "\\u0027";
        break;
      default:
        if (c < 0x20) {
          *dst += "\\u00";
          dst->push_back(kHexLower[c >> 4]);
          dst->push_back(kHexLower[c & 15]);
        } else {
          dst->push_back(static_cast<char>(c));
        }
    }
  }
  dst->push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(&out, s);
  return out;
}

void AppendHTMLEscaped(std::string* dst, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        *dst += "&amp;";
        break;
      case '<':
        *dst += "&lt;";
        break;
      case '>':
        *dst += "&gt;";
        break;
      case '"':
        *dst += "&quot;";
        break;
      case '\'':
        *dst += "&#39;";
        break;
      default:
        dst->push_back(c);
    }
  }
}

void Writer::Bind(Output* out) {
  out_ = out;
  // Clears the previous page's error; otherwise W would drop the whole new page.
  err_ = kit::Error();
  scratch_.clear();
}

void Writer::W(std::string_view s) {
  if (err_ || s.empty()) return;
  err_ = out_->Write(s);
}

void Writer::D(int64_t n) { W(std::to_string(n)); }

void Writer::E(std::string_view s) {
  scratch_.clear();
  AppendHTMLEscaped(&scratch_, s);
  W(scratch_);
}

void Writer::J(std::string_view s) {
  scratch_.clear();
  AppendJSONString(&scratch_, s);
  W(scratch_);
}

void Writer::EJ(std::string_view s) {
  // The JSON text needs a string of its own, because E clears scratch_ before it reads its
  // argument.
  std::string json = JSONString(s);
  E(json);
}

Pooled::Pooled(Output& out) {
  Pool& pool = WriterPool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      w_ = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  // Allocates after the lock is released, so other threads need not wait for it.
  if (!w_) w_ = std::make_unique<Writer>();
  w_->Bind(&out);
}

Pooled::~Pooled() {
  // Unbound before it is pooled, so an idle writer keeps no pointer to an output that may be gone.
  w_->Bind(nullptr);
  Pool& pool = WriterPool();
  std::lock_guard lock(pool.mu);
  pool.free.push_back(std::move(w_));
}

}  // namespace pagewriter
