// Settings that are a list of entries, one per field, written either as the
// processor's whole configuration or as a list under a key:
//
//   - rename:                           - rename:
//       - {field: a, new_field: b}          fields:
//                                             - {field: a, new_field: b}
//
// Entry records name their field `Field`. Plain functions; safe from any
// thread for distinct arguments.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "basis/config/config.h"
#include "kit/errors.h"

namespace procutil {

template <class Entry>
struct EntryLists {
  std::vector<Entry> Inline;  // the configuration itself written as a list
  std::vector<Entry> Keyed;   // the list under the key

  // The list that takes effect: Keyed (when keyed_first) or Inline when it
  // has entries, else the other one.
  const std::vector<Entry>& Chosen(bool keyed_first) const {
    const std::vector<Entry>& first = keyed_first ? Keyed : Inline;
    if (!first.empty()) return first;
    return keyed_first ? Inline : Keyed;
  }
};

// Fills `out.Inline` from the list part of `tree` and `out.Keyed` from the
// list under `key`; an absent or null key leaves Keyed empty. Conversion
// errors name the dotted path of the value.
template <class Entry>
kit::Error UnpackEntryLists(const config::C& tree, std::string_view key, EntryLists<Entry>& out) {
  if (tree.IsArray()) {
    if (kit::Error err = tree.Unpack(out.Inline)) return err;
  }
  auto it = tree.dict().find(std::string(key));
  if (it == tree.dict().end() || it->second.is_null()) return {};
  auto child = tree.Child(key, -1);
  if (!child) return child.error();
  return (*child)->Unpack(out.Keyed);
}

// The entries that take effect: a later entry of a field replaces an
// earlier one, in the earlier one's place.
template <class Entry>
std::vector<Entry> LastEntryPerField(const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    bool replaced = false;
    for (Entry& have : out) {
      if (have.Field == e.Field) {
        have = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(e);
  }
  return out;
}

}  // namespace procutil
