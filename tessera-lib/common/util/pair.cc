/*
 * Sorts a pair list in place by key, keeping ties in order.
 */
#include "common/util/pair.h"

#include <algorithm>

namespace util {

void SortPairList(PairList& list) { std::stable_sort(list.begin(), list.end(), PairKeyLess); }

}  // namespace util
