/*
 * Keeps one regex buffer set per thread, built on that thread's first call.
 */
#include "pipeline/processors/util/regex_scratch.h"

namespace procutil {

RegexScratch& ThreadRegexScratch() {
  thread_local RegexScratch scratch = [] {
    RegexScratch s;
    s.texts.reserve(20);
    return s;
  }();
  return scratch;
}

}  // namespace procutil
