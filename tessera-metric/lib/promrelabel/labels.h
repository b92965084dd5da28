// Label helpers of the relabelling engine: the one-line text form of a
// label set, sorting, removal of empty labels, and the two name sanitisers.
//
// All functions are safe from any thread (the sanitisers' caches guard
// themselves).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/prompbmarshal/prompbmarshal.h"

namespace promrelabel {

using LabelList = std::vector<prompbmarshal::Label>;

// name{a="b",...} in name order: the first "__name__" label outside the
// braces, the name alone when nothing else is left, "{}" for no labels.
std::string LabelsToString(const LabelList& labels);

// Sorts by name (byte order, not stable), unless already in order.
void SortLabels(LabelList& labels);

// Removes, from position `offset` on, every label with an empty name or
// value, keeping the order of the rest.
void RemoveEmptyLabels(LabelList& labels, size_t offset);

// Every character outside [a-zA-Z0-9_] (label names) or [a-zA-Z0-9_:]
// (metric names) becomes one "_", a multi-byte character included.
std::string SanitizeLabelName(std::string_view name);
std::string SanitizeMetricName(std::string_view name);

// Builds the sanitisers' caches (start-up). Later calls change nothing.
void Init();

}  // namespace promrelabel
