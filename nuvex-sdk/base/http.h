// The HTTP request form the first-generation client signs and sends: a URL
// split into its parts, a header map with canonical names, query values and
// a body that can be read again.
//
// These are plain values owned by whoever builds the request; nothing here
// is shared between threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"
#include "platform/http/query.h"
#include "platform/http/transport.h"

namespace base {

// "x-date" -> "X-Date", "content-TYPE" -> "Content-Type". A name holding a
// byte that is not a header-token byte is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// Header map keyed by canonical names. Every write canonicalises the name,
// so "x-date" and "X-Date" are one header.
//
// Clear keeps the entries it removes (name, list of values, values) for the
// headers set next: a header map filled again request after request makes
// no entry anew once it has held as many. Copies and comparisons are of the
// headers only.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(const Header& o) : m_(o.m_) {}
  Header& operator=(const Header& o) {
    if (this != &o) m_ = o.m_;
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  void Set(std::string_view name, std::string value);
  // Set with the value copied into the room of the entry's value.
  void Assign(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string value);
  void SetValues(std::string_view name, std::vector<std::string> values);
  void Del(std::string_view name);
  // The first value of the name, or "" when it has none.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;

  // Removes every header, keeping the entries for reuse (see above).
  void Clear();

  const Map& map() const { return m_; }
  bool empty() const { return m_.empty(); }
  friend bool operator==(const Header& a, const Header& b) { return a.m_ == b.m_; }

 private:
  // The values of `name` (canonicalised), and whether the entry was made
  // for this call: a kept entry then still holds its old values.
  std::pair<std::vector<std::string>*, bool> Entry(std::string_view name);

  Map m_;
  std::vector<Map::node_type> spare_;
};

// The header as the HTTP transport's fields: one per value, in name order.
http::Fields ToFields(const Header& header);
// The same into `fields`, whose entries and their room are reused: what it
// held before is replaced.
void ToFields(const Header& header, http::Fields& fields);
// Fields the HTTP transport received, as a header map.
Header FromFields(const http::Fields& fields);

// Query values and their encoding are the transport's.
using Values = http::Values;
using http::EncodeQuery;
using http::PercentEncode;
using http::QueryEscape;

// The inverse; fails on a bad "%" escape.
kit::Result<std::string> QueryUnescape(std::string_view s);
// "%XX" becomes the byte XX and "+" stays, as in a URL path; fails on a bad
// "%" escape.
kit::Result<std::string> PathUnescape(std::string_view s);
// Parses "a=1&b=2". Pairs holding ";" or a bad escape are dropped.
Values ParseQuery(std::string_view raw);
// Escaping of a decoded path for the wire: "/" and the sub-delimiters stay.
std::string EscapePath(std::string_view path);

struct Url {
  std::string scheme;     // "http" or "https"
  std::string host;       // host, with ":port" when one is given
  std::string path;       // decoded
  std::string raw_query;  // encoded, without "?"

  // Parses "scheme://host[:port][/path][?query]".
  static kit::Result<Url> Parse(std::string_view text);
  std::string String() const;
  // The same into `out`, replacing what it held and reusing its room.
  void String(std::string& out) const;
};

// A request body: a byte source read front to back.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to out.size() bytes; 0 at the end. An error means the body
  // cannot be read to its end.
  virtual kit::Result<size_t> Read(std::span<char> out) = 0;
};

// A body over bytes held in memory; shares them without copying. Rewind
// starts it over, so every attempt of a call sends the same bytes.
class BytesBody final : public Body {
 public:
  explicit BytesBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  kit::Result<size_t> Read(std::span<char> out) override;
  void Rewind() { pos_ = 0; }
  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
};

struct HttpRequest {
  std::string method = "GET";
  Url url;
  // Host to send and sign in place of url.host; empty: url.host.
  std::string host;
  Header header;
  // Absent: no body.
  std::shared_ptr<Body> body;
};

// Reads the whole body and puts an in-memory body over the same bytes in
// its place (no copy when the body already is one). No body gives "".
kit::Result<std::shared_ptr<const std::string>> ReadAndReplaceBody(HttpRequest& req);

}  // namespace base
