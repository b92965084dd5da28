// Copying a LogGroupList into the messages generated from the same schema
// (testdata/log.proto) by the protocol-buffer compiler, which tests and
// benchmarks compare the hand-written encoder with. Header only: it does not
// link the generated code, which is named only by the caller's type.
#pragma once

#include "common/proto/log.h"

namespace proto {

// Appends the groups of in to out, a generated LogGroupList (string or bytes
// fields alike), member by member in schema order.
template <class PbList>
void CopyToReference(const LogGroupList& in, PbList* out) {
  for (const auto& g : in.LogGroups) {
    auto* pg = out->add_loggroups();
    for (const auto& l : g->Logs) {
      auto* pl = pg->add_logs();
      pl->set_time(l->Time);
      for (const auto& c : l->Contents) {
        auto* pc = pl->add_contents();
        pc->set_key(c.Key);
        pc->set_value(std::string(c.Text()));
      }
      if (l->OptionalTimeNs) pl->set_timens(l->OptionalTimeNs->TimeNs);
    }
    pg->set_source(g->Source);
    for (const auto& t : g->LogTags) {
      auto* pt = pg->add_logtags();
      pt->set_key(t->Key);
      pt->set_value(t->Value);
    }
    pg->set_filename(g->FileName);
    pg->set_contextflow(g->ContextFlow);
  }
}

}  // namespace proto
