/*
 * Guards one map with a reader-writer lock: Add and Delete take it exclusively, Get and JsonString
 * share it. Records are copied in and out, so callers hold no reference into the map, and
 * JsonString lists them in id order.
 */
#include "common/data/containers.h"

#include <mutex>

namespace data {

void Containers::Add(const model::Container& c) {
  std::unique_lock lock(mu_);
  containers_[c.ID] = c;
}

void Containers::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  containers_.erase(id);
}

std::optional<model::Container> Containers::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = containers_.find(id);
  if (it == containers_.end()) return std::nullopt;
  return it->second;
}

std::string Containers::JsonString() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [id, c] : containers_) {
    out += c.JsonString();
    out += '\n';
  }
  return out;
}

}  // namespace data
