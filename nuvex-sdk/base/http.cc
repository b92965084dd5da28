/*
 * Holds the HTTP value types beneath the client: a header map with canonical names, query and URL
 * parsing with their escapes, and request bodies that can be read again. Header recycles its map
 * nodes: Clear moves them to a spare list, and Entry takes them back with their old strings still
 * inside, which each writer must overwrite. URL paths are kept unescaped and escaped again when
 * written out, while the query stays raw throughout.
 */
#include "nuvex-sdk/base/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "kit/quote.h"

namespace base {

namespace {

bool IsTokenByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero, so a NUL byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

kit::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign: in "%4" i + 2 is 2, equal to the size, and the
      // escape is refused.
      if (i + 2 >= s.size()) {
        return kit::Error::New(fmt::format("invalid URL escape {}", kit::Quote(s.substr(i))));
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return kit::Error::New(fmt::format("invalid URL escape {}", kit::Quote(s.substr(i, 3))));
      }
      // "%3A" gives 3 * 16 + 10 = 58, a colon. Skipping two here and one in the loop header passes
      // the whole escape.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// CanonicalHeaderKey written over `out`.
void CanonicalizeInto(std::string& out, std::string_view name) {
  out.assign(name);
  for (unsigned char c : name) {
    // A name with a byte not allowed in a token stays exactly as given.
    if (!IsTokenByte(c)) return;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A hyphen makes the next letter upper case, so "x-multi" becomes "X-Multi".
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalizeInto(out, name);
  return out;
}

// Finds or creates the values for a name; the flag tells whether the entry is new. A new entry
// made from a spare node still holds values from its earlier use, so callers must replace or clear
// them.
std::pair<std::vector<std::string>*, bool> Header::Entry(std::string_view name) {
  if (spare_.empty()) {
    auto [it, made] = m_.try_emplace(CanonicalHeaderKey(name));
    return {&it->second, made};
  }
  Map::node_type node = std::move(spare_.back());
  spare_.pop_back();
  // A map key may be changed only while its node is outside the map.
  CanonicalizeInto(node.key(), name);
  auto r = m_.insert(std::move(node));
  // The name was already present: the unused node returns to the spares and the existing entry is
  // handed out.
  if (!r.inserted) spare_.push_back(std::move(r.node));
  return {&r.position->second, r.inserted};
}

void Header::Set(std::string_view name, std::string value) {
  std::vector<std::string>& values = *Entry(name).first;
  // Reduces several values to one, or grows an empty list to one, so front() is valid.
  values.resize(1);
  values.front() = std::move(value);
}
void Header::Assign(std::string_view name, std::string_view value) {
  std::vector<std::string>& values = *Entry(name).first;
  values.resize(1);
  // Copies into the string already there, which can reuse its storage after a Clear.
  values.front().assign(value);
}
void Header::Add(std::string_view name, std::string value) {
  auto [values, made] = Entry(name);
  // Without this a recycled entry would put its old values before the new one.
  if (made) values->clear();
  values->push_back(std::move(value));
}
void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  *Entry(name).first = std::move(values);
}
void Header::Clear() {
  while (!m_.empty()) spare_.push_back(m_.extract(m_.begin()));
}
void Header::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }
// A missing header and an empty one both give ""; use Values to tell them apart.
std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}
// The pointer refers into the map, so do not keep it across a change to the header.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? nullptr : &it->second;
}

http::Fields ToFields(const Header& header) {
  http::Fields fields;
  ToFields(header, fields);
  return fields;
}

void ToFields(const Header& header, http::Fields& fields) {
  size_t n = 0;
  for (const auto& [name, values] : header.map()) {
    for (const auto& v : values) {
      // Existing fields are overwritten in place and new ones added only when they run out. With 5
      // old fields and 3 lines to write, the final resize drops the last 2.
      if (n == fields.size()) fields.emplace_back();
      fields[n].name.assign(name);
      fields[n].value.assign(v);
      ++n;
    }
  }
  fields.resize(n);
}

Header FromFields(const http::Fields& fields) {
  Header header;
  // Add keeps repeated fields as separate values in their order of arrival.
  for (const http::Field& f : fields) header.Add(f.name, f.value);
  return header;
}

kit::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

kit::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// Bad pairs are skipped, not reported: "a=1&b&c=%zz" gives a the value "1", b an empty value, and
// drops c.
Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    v[*key].push_back(*value);
  }
  return v;
}

std::string EscapePath(std::string_view path) { return PercentEncode(path, "/$&+,;=:@!'()*"); }

kit::Result<Url> Url::Parse(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return kit::Error::New(fmt::format("parse url {} fail: missing scheme", kit::Quote(text)));
  }
  u.scheme = std::string(text.substr(0, sep));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
  std::string_view rest = text.substr(sep + 3);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  // Any port stays part of the host.
  u.host = std::string(rest.substr(0, slash));
  if (u.host.empty()) {
    return kit::Error::New(fmt::format("parse url {} fail: missing host", kit::Quote(text)));
  }
  if (slash != std::string_view::npos) {
    auto path = Unescape(rest.substr(slash), false);
    if (!path) return kit::Errorf("parse url {} fail: {}", kit::Quote(text), path.error());
    u.path = std::move(*path);
  }
  return u;
}

std::string Url::String() const {
  std::string s;
  String(s);
  return s;
}

void Url::String(std::string& out) const {
  // Assign discards the old content of `out`, so one string can serve many calls.
  out.assign(scheme).append("://").append(host).append(EscapePath(path));
  if (!raw_query.empty()) out.append("?").append(raw_query);
}

kit::Result<size_t> BytesBody::Read(std::span<char> out) {
  // A 10-byte body read 4 bytes at a time returns 4, 4, 2 and then 0, which marks the end.
  size_t n = std::min(out.size(), bytes_->size() - pos_);
  std::memcpy(out.data(), bytes_->data() + pos_, n);
  pos_ += n;
  return n;
}

// Returns the whole body and leaves the request with one that can still be sent. A missing body
// gives an empty string and stays missing.
kit::Result<std::shared_ptr<const std::string>> ReadAndReplaceBody(HttpRequest& req) {
  if (!req.body) return std::make_shared<const std::string>();
  if (auto* bytes = dynamic_cast<BytesBody*>(req.body.get())) {
    bytes->Rewind();
    return bytes->bytes();
  }
  auto data = std::make_shared<std::string>();
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = req.body->Read(buf);
    if (!n) return kit::Errorf("read request body fail: {}", n.error());
    if (*n == 0) break;
    data->append(buf.data(), *n);
  }
  std::shared_ptr<const std::string> shared = std::move(data);
  // A stream can be read only once, so a rewindable body over the same bytes takes its place. The
  // caller and the request share one string.
  req.body = std::make_shared<BytesBody>(shared);
  return shared;
}

}  // namespace base
