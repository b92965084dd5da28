// Graphite name templates of the relabel action "graphite": a match
// template such as foo.*.baz takes a dotted name apart, and replace
// templates such as job_$1 build label values from the pieces.
//
// Match 0 is the whole name; match k is what the k-th "*" matched. A star
// never spans a dot and takes the text up to the first occurrence of the
// literal after it. A replace template refers to match k as $k (or ${k});
// "$$" is a literal "$"; a reference past the matches at hand stays as the
// text it was written as.
//
// Templates are immutable once built: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace promrelabel {

class GraphiteMatchTemplate {
 public:
  // Cuts the template into "*" and literal parts; two stars side by side
  // fail (the first could never match anything but the empty text).
  static kit::Result<GraphiteMatchTemplate> New(std::string_view s);

  // Appends the matches to `matches`; false when the name does not fit (the
  // list then keeps what was appended so far).
  bool Match(std::vector<std::string>* matches, std::string_view name) const;
  const std::string& String() const { return orig_; }
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  std::string orig_;
  std::vector<std::string> parts_;
};

class GraphiteReplaceTemplate {
 public:
  struct Part {
    int n = -1;     // a match number, or -1 for literal text
    std::string s;  // the text written for this part
  };

  static GraphiteReplaceTemplate New(std::string_view s);

  // Appends the expansion to `dst`.
  void Expand(std::string* dst, const std::vector<std::string>& matches) const;
  const std::string& String() const { return orig_; }
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::string orig_;
  std::vector<Part> parts_;
};

struct GraphiteLabelRule {
  GraphiteReplaceTemplate grt;
  std::string targetLabel;
  // "replaceTemplate=<template>, targetLabel=<label>".
  std::string String() const;
};

}  // namespace promrelabel
