#include "pipeline/processors/util/overwrite.h"

#include <fmt/format.h>

namespace procutil {

namespace {

const std::string& KeyOf(const proto::LogContent& c) { return c.Key; }
const std::string& KeyOf(const proto::LogContent* c) { return c->Key; }

}  // namespace

kit::Error AllowOverwriteKeys::Validate() {
  if (!SkipOverwriteKeysValidate) last_.reserve(10);
  return {};
}

template <class T>
kit::Error AllowOverwriteKeys::Check(std::vector<T>& contents) {
  if (SkipOverwriteKeysValidate) return {};
  for (size_t i = 0; i < contents.size(); ++i) {
    auto [it, inserted] = last_.try_emplace(KeyOf(contents[i]), i);
    if (inserted) continue;
    if (!AllowOverwriteKeys) {
      kit::Error err = kit::Errorf("duplicate key found: {}", KeyOf(contents[i]));
      last_.clear();
      return err;
    }
    it->second = i;
  }
  // Decide every position before moving anything: the map's keys refer
  // into the entries.
  keep_.assign(contents.size(), 0);
  for (size_t i = 0; i < contents.size(); ++i) keep_[i] = last_.find(KeyOf(contents[i]))->second == i;
  last_.clear();
  size_t w = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (!keep_[i]) continue;
    if (w != i) contents[w] = std::move(contents[i]);
    ++w;
  }
  contents.resize(w);
  return {};
}

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent>& contents) { return Check(contents); }

kit::Error AllowOverwriteKeys::CheckOverwrite(std::vector<proto::LogContent*>& contents) { return Check(contents); }

}  // namespace procutil
