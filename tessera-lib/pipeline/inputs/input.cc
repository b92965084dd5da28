/*
 * Keeps factories and the inputs made from them in two name-sorted maps under one lock. Register
 * fills the first, StartAll turns its entries into running inputs, and the other methods read only
 * the second.
 */
#include "pipeline/inputs/input.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "exit/exit.h"

namespace inputs {

void Registry::Register(const std::string& name, Factory factory) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Checked first because emplace would silently keep the earlier factory.
  if (factories_.count(name)) agentexit::Fatal(fmt::format("input '{}' already registered", name));
  factories_.emplace(name, std::move(factory));
}

void Registry::StartAll() {
  // Held across the factory and Start calls, so neither may call back into this registry: the
  // mutex is not recursive.
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (const auto& [name, factory] : factories_) {
    kit::Result<std::shared_ptr<Input>> input = factory();
    if (!input.ok()) agentexit::Fatal(fmt::format("create input '{}' fail: {}", name, input.error()));
    if (kit::Error err = (*input)->Start()) agentexit::Fatal(fmt::format("start input '{}' fail: {}", name, err));
    running_[name] = std::move(*input);
  }
}

void Registry::StopAll() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Stops in name order, the same order as the start, not its reverse.
  for (const auto& [name, input] : running_) input->Stop();
}

std::shared_ptr<Input> Registry::Find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = running_.find(name);
  // The result shares ownership, so the input outlives the lock.
  return it == running_.end() ? nullptr : it->second;
}

std::string Registry::JsonString() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::string out;
  for (const auto& [name, input] : running_) out += fmt::format("{}\n{}\n", name, input->JsonString());
  return out;
}

std::string Registry::JsonInputWatchNum() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Stays empty when nothing runs; inputs "a" and "log" with 3 and 5 give "a: 3", then "log: 5".
  std::string out;
  for (const auto& [name, input] : running_) out += fmt::format("{}: {}\n", name, input->JsonWatchNum());
  return out;
}

std::string Registry::JsonInputWatchPath() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::string out;
  for (const auto& [name, input] : running_) out += fmt::format("{}\n{}\n", name, input->JsonWatchPath());
  return out;
}

}  // namespace inputs
