/*
 * Sorts matches into report order with one shared comparison, taken on borrowed raw pointers so
 * that null entries rank like matches instead of being dereferenced.
 */
#include "ombra/io/match.h"

#include <algorithm>

namespace io {

bool ReportedBefore(const Match* a, const Match* b) {
  int64_t pa = a ? a->Priority : -1;
  int64_t pb = b ? b->Priority : -1;
  if (pa != pb) return pa > pb;
  int64_t sa = a ? a->ByteStart : -1;
  int64_t sb = b ? b->ByteStart : -1;
  return sa < sb;
}

void MatchList::Sort() {
  std::sort(Items.begin(), Items.end(),
            [](const MatchPtr& a, const MatchPtr& b) { return ReportedBefore(a.get(), b.get()); });
}

}  // namespace io
