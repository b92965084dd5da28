// The container registry: one copy of each known container, by id.
//
// Written by the reloader's container support, printed by the local HTTP
// interface. Thread safety: every method may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/model/container.h"

namespace data {

class Containers {
 public:
  Containers() = default;
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // Stores a copy under the record's ID, replacing an earlier one.
  void Add(const model::Container& c);
  // Removes the record of a container id (nothing when unknown).
  void Delete(const std::string& id);
  // A copy of the record of a container id.
  std::optional<model::Container> Get(const std::string& id) const;
  // Every record's JSON text followed by a line break.
  std::string JsonString() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, model::Container> containers_;
};

}  // namespace data
