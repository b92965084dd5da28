/*
 * Turns a file's identity into the key of its read state. NewStateIdentifier picks a factory by
 * name; the Identifier it makes holds a pointer to the StateOS method that writes the identity
 * text, which GenerateID calls and, if needed, prefixes.
 */
#include "common/file/identifier.h"

#include <fmt/format.h>

#include <map>

#include "common/file/state.h"

namespace file {

namespace {

// Both identifiers differ only in the identity text and their name.
class Identifier final : public StateIdentifier {
 public:
  Identifier(std::string name, std::string (StateOS::*text)() const) : name_(std::move(name)), text_(text) {}

  std::pair<std::string, std::string> GenerateID(const State& s) const override {
    std::string id = (s.FileStateOS.*text_)();
    // Collection id "r1" and identity "1-2-3" give "r1@1-2-3".
    if (!s.MultiCollectsId.empty()) id = fmt::format("{}@{}", s.MultiCollectsId, id);
    return {std::move(id), name_};
  }

 private:
  std::string name_;
  std::string (StateOS::*text_)() const;
};

kit::Result<std::shared_ptr<const StateIdentifier>> NewNative() {
  return std::shared_ptr<const StateIdentifier>(
      std::make_shared<Identifier>(std::string(kNativeIdentifierName), &StateOS::String));
}

kit::Result<std::shared_ptr<const StateIdentifier>> NewInodeOnly() {
  return std::shared_ptr<const StateIdentifier>(
      std::make_shared<Identifier>(std::string(kInodeOnlyIdentifierName), &StateOS::InodeString));
}

const std::map<std::string, IdentifierFactory, std::less<>>& Registry() {
  // Left allocated for good, so lookups during static destruction still work. std::less<> lets
  // find take a string_view without building a string.
  static const auto* registry = new std::map<std::string, IdentifierFactory, std::less<>>{
      {std::string(kNativeIdentifierName), NewNative},
      {std::string(kInodeOnlyIdentifierName), NewInodeOnly},
  };
  return *registry;
}

}  // namespace

kit::Result<std::shared_ptr<const StateIdentifier>> NewStateIdentifier(std::string_view name) {
  // The identifier still reports itself as "native", so states made from "" store that name.
  if (name.empty()) return NewNative();
  const auto& registry = Registry();
  auto it = registry.find(name);
  if (it == registry.end()) return kit::Errorf("unknown state identifier: {}", name);
  return it->second();
}

}  // namespace file
