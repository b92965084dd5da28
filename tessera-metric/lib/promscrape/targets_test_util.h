// Targets for the tests of the target pages and of the servers that show
// them: a status of a live target built from its job, endpoint and labels.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/promscrape/targetstatus.h"

namespace promscrape {

using TestLabels = std::vector<prompbmarshal::Label>;

// A status of a new live target. Absent label lists stay null; the target
// answers ReadData with "response of " and its endpoint.
inline TargetStatus NewTestTarget(std::string job, std::string url, std::optional<TestLabels> labels,
                                  std::optional<TestLabels> original_labels, bool up) {
  auto cfg = std::make_shared<ScrapeWork>();
  cfg->ScrapeURL = std::move(url);
  cfg->jobNameOriginal = std::move(job);
  if (labels) cfg->Labels = std::make_shared<const promutils::Labels>(promutils::Labels{*labels});
  if (original_labels) {
    cfg->OriginalLabels = std::make_shared<const promutils::Labels>(promutils::Labels{*original_labels});
  }
  auto sw = std::make_shared<LiveScrapeWork>();
  const std::string answer = "response of " + cfg->ScrapeURL;
  sw->Config = std::move(cfg);
  sw->ReadData = [answer](bytesutil::ByteBuffer& dst) {
    dst.Write(answer);
    return kit::Error();
  };
  TargetStatus st;
  st.sw = std::move(sw);
  st.up = up;
  return st;
}

// The same status with another reader of the target's response.
inline TargetStatus WithReadData(TargetStatus st, std::function<kit::Error(bytesutil::ByteBuffer&)> read) {
  auto sw = std::make_shared<LiveScrapeWork>(*st.sw);
  sw->ReadData = std::move(read);
  st.sw = std::move(sw);
  return st;
}

}  // namespace promscrape
