// The path lookup of "json_extract": finds one value in a JSON text by a
// path of member names and array positions.
//
// Syntax: steps separated by '.' (or '|'); a backslash makes the next
// character part of the step ("a\.b" is the one name "a.b").
//   name    the first member whose name matches; '*' matches any run of
//           characters and '?' one character (escaped, both are literal)
//   3       on an array, the element at that position (from 0); on an
//           object, the member named "3"
//   #       on an array, the number of its elements
//   #.rest  on an array, `rest` looked up in every element; the result is
//           the array of what was found, in order. `rest` runs up to the
//           next '|', after which the lookup goes on in that array:
//           "a.#.b|0" is the first b, "a.#.b.0" the first element of every b.
// A step on a value it cannot enter (a name on an array, anything on a
// number) finds nothing, and so does malformed JSON on the way.
//
// A Path is immutable once parsed; Get may run on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisa/scan/scan.h"

namespace json_extract {

// A found value: its kind (objects and arrays apart) and its JSON text as
// written, or as assembled for "#" steps.
struct Found {
  brisa::scan::Kind Kind = brisa::scan::Kind::kNull;
  std::string Raw;
};

class Path {
 public:
  explicit Path(std::string_view text);

  // The value at the path in `json`; nothing when it is not there (an
  // explicit null is found, with kind null).
  std::optional<Found> Get(std::string_view json) const;

 private:
  struct Step {
    std::string text;  // with the escapes undone
    // Per byte of text: whether it is an unescaped '*' or '?'.
    std::vector<bool> wild;
    bool has_wild = false;
    bool count = false;       // an unescaped "#"
    bool index = false;       // digits only: a position in an array
    size_t position = 0;      // the position, for index steps
    bool pipe_after = false;  // the step is followed by '|'

    bool Matches(std::string_view name) const;
  };

  // Looks up steps [from, to) in `json`.
  std::optional<Found> Walk(std::string_view json, size_t from, size_t to) const;

  std::vector<Step> steps_;
};

}  // namespace json_extract
