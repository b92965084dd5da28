// The template writer of the library's pages: a writer bound to an output,
// with a plain channel and an HTML-escaping channel over the same output.
//
//   pagewriter::Pooled w(out);
//   w->W("<td>");  w->E(job_name);  w->W("</td>");
//
// Every call is one small write to the output; the writer keeps no page of
// its own. The first failed write is remembered and every later write is
// dropped, so a page cut off by a client that went away ends quietly.
//
// Writers are pooled: Pooled takes one bound to the output and gives it
// back when it goes out of scope. A writer serves one page on one task at a
// time; the pool itself is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/errors.h"

namespace pagewriter {

// Where a page goes: an HTTP response, a buffer in tests.
class Output {
 public:
  virtual ~Output() = default;
  virtual kit::Error Write(std::string_view b) = 0;
};

// Appends the JSON string of `s`: in double quotes, with \n \r \t \b \f \"
// and \\, "<" as \u003c, the apostrophe as \u0027 and every other byte below
// 0x20 as \u00 and two lower-case hex digits; every other byte, those of
// multi-byte UTF-8 sequences included, unchanged.
void AppendJSONString(std::string* dst, std::string_view s);
std::string JSONString(std::string_view s);

// Appends `s` with "&", "<", ">", the double quote and the apostrophe
// written as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
void AppendHTMLEscaped(std::string* dst, std::string_view s);

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Plain channel: the text as it is, a decimal integer.
  void W(std::string_view s);
  void D(int64_t n);
  // Escaping channel: the text HTML-escaped.
  void E(std::string_view s);
  // The JSON string of the text, plainly (J) or HTML-escaped again (EJ).
  void J(std::string_view s);
  void EJ(std::string_view s);

  // The first write error, if any.
  const kit::Error& error() const { return err_; }

 private:
  friend class Pooled;
  void Bind(Output* out);

  Output* out_ = nullptr;
  kit::Error err_;
  std::string scratch_;
};

// A pooled writer bound to `out` for its scope. `out` must outlive it.
class Pooled {
 public:
  explicit Pooled(Output& out);
  ~Pooled();
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  Writer* operator->() { return w_.get(); }
  Writer& operator*() { return *w_; }

 private:
  std::unique_ptr<Writer> w_;
};

}  // namespace pagewriter
