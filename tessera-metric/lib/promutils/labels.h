// Labels: the library's ordered list of name and value pairs, as scrape
// targets and relabelling use it.
//
// Names may repeat until RemoveDuplicates; the order is insertion order
// until a sort. A list that may be absent is passed as a pointer: the free
// functions of the read operations treat a null list as empty.
//
// A plain value: safe for concurrent reads, not for concurrent writes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kit/errors.h"
#include "kit/result.h"
#include "lib/prompbmarshal/prompbmarshal.h"

namespace promutils {

class Labels {
 public:
  std::vector<prompbmarshal::Label> Labels;

  size_t Len() const { return Labels.size(); }
  const std::vector<prompbmarshal::Label>& GetLabels() const { return Labels; }
  // The value of the first label named `name`; empty when none.
  std::string Get(std::string_view name) const;
  // Appends the pair, even when the name is present.
  void Add(std::string name, std::string value) { Labels.push_back({std::move(name), std::move(value)}); }
  void AddFrom(const promutils::Labels* src);
  // Nothing when the name or the value is empty; else sets the first label
  // of that name, or appends the pair.
  void Set(std::string_view name, std::string_view value);
  void Reset() { Labels.clear(); }
  promutils::Labels Clone() const { return *this; }
  // Empties the list, appends every entry and sorts by name.
  void InitFromMap(const std::map<std::string, std::string>& m);
  // Name to value; for a repeated name the last label wins.
  std::map<std::string, std::string> ToMap() const;
  // {name="value",...} with the values quoted and escaped.
  std::string String() const;
  // Sort by name (the first not stable, the second stable), unless sorted.
  void Sort();
  void SortStable();
  // Keeps, per name, the label that came last.
  void RemoveDuplicates();
  // Removes the labels named "__meta_..." / "__...".
  void RemoveMetaLabels();
  void RemoveLabelsWithDoubleUnderscorePrefix();
  // Replaces every name and value by its interned copy.
  void InternStrings();

  // A JSON object with the keys in byte order; reading needs an object of
  // strings and sorts the list; a failed read leaves the list unchanged.
  kit::Result<std::string> MarshalJSON() const;
  kit::Error UnmarshalJSON(std::string_view text);
  YAML::Node MarshalYAML() const;
  kit::Error UnmarshalYAML(const YAML::Node& node);

  friend bool operator==(const promutils::Labels&, const promutils::Labels&) = default;
};

// The read operations on a list that may be absent.
size_t Len(const Labels* l);
std::string String(const Labels* l);
kit::Result<std::string> MarshalJSON(const Labels* l);

// Sorts label records by name (byte order, not stable), unless sorted.
void SortByName(std::vector<prompbmarshal::Label>& labels);

// A list from name and value pairs, in order.
Labels NewLabelsFromMap(const std::map<std::string, std::string>& m);

}  // namespace promutils
