// The configuration of one scrape target, and the live target that the
// registry and the pages share.
//
// A ScrapeWork is built once and never changed while its target lives; its
// optional parts are shared pointers that may be null. Both records are
// shared (std::shared_ptr) between the scrape side and the pages, so a page
// that found a target may use it after the registry let go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/duration.h"
#include "kit/errors.h"
#include "lib/auth/auth.h"
#include "lib/bytesutil/bytesutil.h"
#include "lib/promauth/promauth.h"
#include "lib/promrelabel/relabel.h"
#include "lib/promutils/labels.h"
#include "lib/proxy/proxy.h"

namespace promscrape {

struct ScrapeWork {
  // The scraped URL; the pages call it the endpoint.
  std::string ScrapeURL;
  kit::Duration ScrapeInterval{};
  kit::Duration ScrapeTimeout{};
  int64_t MaxScrapeSize = 0;
  bool HonorLabels = false;
  bool HonorTimestamps = false;
  bool DenyRedirects = false;
  // The labels as discovered, before relabelling; the pages' "discovered
  // labels". Its address is the target's id.
  std::shared_ptr<const promutils::Labels> OriginalLabels;
  // The target labels after relabelling.
  std::shared_ptr<const promutils::Labels> Labels;
  std::shared_ptr<const promutils::Labels> ExternalLabels;
  std::shared_ptr<const proxy::URL> ProxyURL;
  std::shared_ptr<const promauth::Config> ProxyAuthConfig;
  std::shared_ptr<const promauth::Config> AuthConfig;
  std::shared_ptr<const promrelabel::ParsedConfigs> RelabelConfigs;
  std::shared_ptr<const promrelabel::ParsedConfigs> MetricRelabelConfigs;
  int SampleLimit = 0;
  bool DisableCompression = false;
  bool DisableKeepAlive = false;
  bool StreamParse = false;
  kit::Duration ScrapeAlignInterval{};
  kit::Duration ScrapeOffset{};
  int SeriesLimit = 0;
  bool NoStaleMarkers = false;
  std::shared_ptr<const auth::Token> AuthToken;
  // The scrape job's name as configured; the pages group targets by it.
  std::string jobNameOriginal;

  // The value of the first "job" label among Labels; "" when none.
  std::string Job() const;
};

// A live scrape target: its configuration and the reader of its current
// response. The scrape loop's own state is not part of this build.
struct LiveScrapeWork {
  std::shared_ptr<const ScrapeWork> Config;
  // Fetches the target's current response into `dst`; may be called from
  // any request task.
  std::function<kit::Error(bytesutil::ByteBuffer& dst)> ReadData;

  // The bytes ReadData fills into a new buffer, or its error unchanged.
  kit::Result<std::string> GetTargetResponse() const;
};

}  // namespace promscrape
