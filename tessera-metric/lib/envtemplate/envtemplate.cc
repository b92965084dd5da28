/*
 * Expands %{NAME} references, both in the environment snapshot and in texts given later. Expand
 * makes a single pass over one text; NewTable repeats it over the whole table until the values
 * settle. Init stores the result in the table behind Global, which LookupEnv and ReplaceString
 * read without a lock, so it must finish before other threads use them.
 */
#include "lib/envtemplate/envtemplate.h"

#include <cctype>
#include <mutex>

#include "kit/errors.h"
#include "kit/forever.h"
#include "kit/quote.h"
#include "lib/logger/logger.h"

extern char** environ;

namespace envtemplate {
namespace {

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool letter = std::isalpha(c) || c == '_';
    if (i == 0 ? !letter : !(letter || std::isdigit(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

Table& Global() {
  static kit::Forever<Table> table;
  return table.value;
}

}  // namespace

kit::Result<std::string> Expand(const Table& table, std::string_view text) {
  std::string out;
  for (;;) {
    const size_t open = text.find("%{");
    if (open == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (!IsName(name)) {
      out.append(text.substr(open, close - open + 1));
    } else {
      auto it = table.find(name);
      if (it == table.end()) return kit::Errorf("missing {} env var", kit::Quote(name));
      // Inserted text is not scanned again, so a reference inside it stays until NewTable's next
      // pass.
      out.append(it->second);
    }
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

Table NewTable(const std::vector<std::string>& entries,
               const std::function<void(const std::string& name, const kit::Error& err)>& warn) {
  Table cur;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    cur.insert_or_assign(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  std::map<std::string, kit::Error> kept_raw;
  // With A=%{B}, B=%{C}, C=x, the first pass gives A=%{C} and B=x, the second A=x, and the third
  // finds no change. The bound ends cycles such as X=%{Y}, Y=%{Z}, Z=%{X}, whose values keep
  // rotating.
  for (size_t pass = 0; pass < cur.size(); pass++) {
    Table next;
    bool changed = false;
    // Cleared on each pass, so the warnings come from the last one and a variable is reported
    // once, not once per pass.
    kept_raw.clear();
    for (const auto& [name, value] : cur) {
      // Reads from `cur` while results go to `next`, so the outcome does not depend on the order
      // of names.
      kit::Result<std::string> v = Expand(cur, value);
      if (!v) {
        kept_raw.emplace(name, v.error());
        next.emplace(name, value);
        continue;
      }
      changed = changed || *v != value;
      next.emplace(name, std::move(*v));
    }
    cur = std::move(next);
    if (!changed) break;
  }
  for (const auto& [name, err] : kept_raw) warn(name, err);
  return cur;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) entries.emplace_back(*e);
    Global() = NewTable(entries, [](const std::string& name, const kit::Error& err) {
      logger::Warnf("cannot expand {} env var: {}; its value stays as it is", kit::Quote(name), err);
    });
  });
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // Before Init the table is empty and no name is found.
  const Table& t = Global();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

kit::Result<std::string> ReplaceString(std::string_view text) { return Expand(Global(), text); }

}  // namespace envtemplate
