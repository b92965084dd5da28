#include "pipeline/processors/util/overwrite.h"

#include <fmt/format.h>

namespace procutil {

namespace {

const std::string& KeyOf(const proto::LogContent& c) { return c.Key; }
const std::string& KeyOf(const proto::LogContent* c) { return c->Key; }

// The scratch state of one call, one set per thread.
struct Scratch {
  // Key to the position of its last entry; the keys refer into the list
  // being checked.
  std::unordered_map<std::string_view, size_t> last;
  // Per position: whether the entry is kept.
  std::vector<uint8_t> keep;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

kit::Error AllowOverwriteKeys::Validate() { return {}; }

size_t AllowOverwriteKeys::LastSize() { return ThreadScratch().last.size(); }

template <class T>
kit::Error AllowOverwriteKeys::Check(std::vector<T>& contents) const {
  if (SkipOverwriteKeysValidate) return {};
  Scratch& scratch = ThreadScratch();
  auto& last = scratch.last;
  auto& keep = scratch.keep;
  for (size_t i = 0; i < contents.size(); ++i) {
    auto [it, inserted] = last.try_emplace(KeyOf(contents[i]), i);
    if (inserted) continue;
    if (!AllowOverwriteKeys) {
      kit::Error err = kit::Errorf("duplicate key found: {}", KeyOf(contents[i]));
      last.clear();
      return err;
    }
    it->second = i;
  }
  // Decide every position before moving anything: the map's keys refer
  // into the entries.
  keep.assign(contents.size(), 0);
  for (size_t i = 0; i < contents.size(); ++i) keep[i] = last.find(KeyOf(contents[i]))->second == i;
  last.clear();
  size_t w = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) contents[w] = std::move(contents[i]);
    ++w;
  }
  contents.resize(w);
  return {};
}

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent>& contents) const { return Check(contents); }

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent*>& contents) const { return Check(contents); }

}  // namespace procutil
