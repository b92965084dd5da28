// Building trees from YAML text and files.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "basis/config/config.h"
#include "basis/config/internal.h"
#include "platform/osenv/env.h"

namespace config {

namespace {

// Bounds on what one document may expand to. YAML aliases can make a small
// text describe an enormous tree; configuration files are far below both.
constexpr int kMaxDepth = 512;
// Counts nodes as they are visited, containers and nulls included. An aliased node counts again
// each time it is reached, which is what stops a small text from expanding without end.
constexpr size_t kMaxValues = 100'000;

// Configuration files are small; refuse to read something that is not.
constexpr size_t kMaxFileBytes = 64u << 20;

std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

}  // namespace

// Turns a yaml-cpp node into a tree of C by walking it recursively and filling C's members
// directly. Root is the entry point and the place where exceptions become errors. The value count
// runs across the whole walk, so each document needs its own Builder.
class Builder {
 public:
  kit::Result<std::shared_ptr<C>> Root(const YAML::Node& node) {
    try {
      // An empty document is a valid, empty configuration, not an error.
      if (!node.IsDefined() || node.IsNull()) return C::New();
      if (node.IsScalar()) {
        return kit::Errorf("{}the configuration must be a dictionary or a list, not a scalar", Where(node.Mark()));
      }
      auto v = Convert(node, 0);
      if (!v) return v.error();
      // Null and scalar roots have returned above, so Convert gave a sequence or a map here and
      // the value holds a tree.
      return v->tree();
    } catch (const YAML::Exception& e) {
      return kit::Errorf("{}{}", Where(e.mark), e.msg);
    } catch (const std::exception& e) {
      return kit::Errorf("invalid YAML: {}", e.what());
    }
  }

 private:
  kit::Result<Value> Convert(const YAML::Node& node, int depth) {
    // Limits the recursion and with it the stack. The root has depth 0, so depth 512 still passes
    // and 513 fails.
    if (depth > kMaxDepth) {
      return kit::Errorf("{}document nested too deeply", Where(node.Mark()));
    }
    if (++count_ > kMaxValues) {
      return kit::Errorf("document too large: more than {} values", kMaxValues);
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        auto tree = C::New();
        tree->has_list_ = true;
        for (const YAML::Node& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v.error();
          tree->list_.push_back(std::move(*v));
          // Adopt gets the element as stored in the list, since v has been moved from. The name is
          // its index: after the first push the size is 1, giving "0".
          tree->Adopt(tree->list_.back(), std::to_string(tree->list_.size() - 1));
        }
        return Value::Tree(std::move(tree));
      }
      case YAML::NodeType::Map: {
        auto tree = C::New();
        tree->has_dict_ = true;
        std::vector<YAML::Node> merges;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            return kit::Errorf("{}a key must be a plain value", Where(kv.first.Mark()));
          }
          std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
          // Only an unquoted << is a merge key; a quoted one has the tag "!" and is an ordinary
          // key. Merges are set aside until the map's own keys are in, because MergeKey skips keys
          // that already exist.
          if (key == "<<" && kv.first.Tag() != "!") {
            merges.push_back(kv.second);
            continue;
          }
          auto segs = internal::SplitPath(key);
          if (!segs || segs->empty()) {
            return kit::Errorf("{}invalid key '{}'", Where(kv.first.Mark()), key);
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v.error();
          Insert(*tree, *segs, std::move(*v));
        }
        for (const YAML::Node& m : merges) {
          if (auto err = MergeKey(*tree, m, depth)) return err;
        }
        return Value::Tree(std::move(tree));
      }
    }
    return Value();
  }

  // "<<: *defaults" (or a list of them) fills in the keys of the given
  // mappings that the map does not set itself; of several mappings the
  // earlier ones win. Keys are taken whole, not merged into.
  kit::Error MergeKey(C& tree, const YAML::Node& value, int depth) {
    std::vector<YAML::Node> sources;
    if (value.IsMap()) {
      sources.push_back(value);
    } else if (value.IsSequence()) {
      for (const YAML::Node& item : value) sources.push_back(item);
    }
    // A scalar, a null and an empty list all end up here, as none of them names a mapping.
    if (sources.empty()) {
      return kit::Errorf("{}a merge key '<<' needs a mapping or a list of mappings", Where(value.Mark()));
    }
    for (const YAML::Node& src : sources) {
      if (!src.IsMap()) {
        return kit::Errorf("{}a merge key '<<' needs a mapping or a list of mappings", Where(src.Mark()));
      }
      // The source is converted at one level deeper, so chains of merge keys count towards the
      // depth limit, and its nodes count towards the value limit.
      auto v = Convert(src, depth + 1);
      if (!v) return v.error();
      for (auto& [key, entry] : v->tree()->dict_) {
        // Covers both rules of precedence, since earlier sources have already been inserted. For
        // {a: 1} with sources {a: 2, b: 3} and {b: 4, c: 5} the result is a: 1, b: 3, c: 5.
        if (tree.dict_.count(key) > 0) continue;
        auto [pos, _] = tree.dict_.emplace(key, std::move(entry));
        tree.Adopt(pos->second, key);
      }
    }
    return {};
  }

  static Value Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    // "!" marks a quoted scalar, which is always text.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::String(node.Scalar());
    // Unquoted text gets its type from its content, which is why 30 and "30" can lead to different
    // values.
    return ParsePlainScalar(node.Scalar());
  }

  // Places a value under a dotted key of a map, merging with what earlier
  // keys of the same map put there ("a.b: 1" and "a: {c: 2}" both land in a).
  static void Insert(C& tree, const std::vector<std::string>& segs, Value v) {
    // Yields the dictionary that holds the last segment: for a.b.c that is the one under a.b.
    C* node = tree.MakeDictPath(segs);
    const std::string& last = segs.back();
    auto it = node->dict_.find(last);
    if (it == node->dict_.end()) {
      auto [pos, _] = node->dict_.emplace(last, std::move(v));
      node->Adopt(pos->second, last);
      return;
    }
    // The key is already there, so the new value is merged into the old one instead of being
    // dropped by emplace.
    node->MergeValue(it->second, v, last, MergeOptions{}, last);
  }

  size_t count_ = 0;
};

kit::Result<std::shared_ptr<C>> NewConfigFrom(const YAML::Node& node) { return Builder().Root(node); }

kit::Result<std::shared_ptr<C>> NewConfigFrom(std::string_view yaml_text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return kit::Errorf("{}{}", Where(e.mark), e.msg);
  } catch (const std::exception& e) {
    return kit::Errorf("invalid YAML: {}", e.what());
  }
  return NewConfigFrom(node);
}

kit::Result<std::shared_ptr<C>> NewConfigFrom(const char* yaml_text) {
  // Building a string_view from a null pointer is undefined, so null is read as empty text and
  // gives an empty tree.
  return NewConfigFrom(std::string_view(yaml_text ? yaml_text : ""));
}

kit::Result<std::shared_ptr<C>> NewConfigFrom(const std::string& yaml_text) {
  return NewConfigFrom(std::string_view(yaml_text));
}

kit::Result<std::shared_ptr<C>> LoadFile(const std::string& path, osenv::Env& env) {
  auto file = env.NewReadableFile(path);
  if (!file) return file.error();
  std::string text;
  char buf[65536];
  while (true) {
    kit::Result<size_t> n = (*file)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
    // Checked after each chunk, so a file that is too large is given up at most one buffer past
    // the limit, and the size need not be known beforehand.
    if (text.size() > kMaxFileBytes) {
      return kit::Errorf("read {}: file larger than {} bytes", path, kMaxFileBytes);
    }
  }
  auto tree = NewConfigFrom(std::string_view(text));
  if (!tree) return kit::Errorf("parse {}: {}", path, tree.error());
  (*tree)->SetEnvironment(env);
  return tree;
}

// Merges the files in the order given and stops at the first that fails, returning no partial
// result. With no paths the result is an empty tree.
kit::Result<std::shared_ptr<C>> LoadFiles(const std::vector<std::string>& paths, osenv::Env& env) {
  auto merged = C::New();
  merged->SetEnvironment(env);
  for (const std::string& path : paths) {
    auto tree = LoadFile(path, env);
    if (!tree) return tree.error();
    if (auto err = merged->Merge(**tree)) return err;
  }
  return merged;
}

}  // namespace config
