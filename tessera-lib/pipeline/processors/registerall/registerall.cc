/*
 * Passes one registry to the Register function of each included processor package. The list is
 * written out by hand, so a new package needs both its include and its call here.
 */
#include "pipeline/processors/registerall/registerall.h"

#include "pipeline/processors/deidentify/deidentify.h"
#include "pipeline/processors/delimiter/delimiter.h"
#include "pipeline/processors/drop/drop.h"
#include "pipeline/processors/edit/edit.h"
#include "pipeline/processors/fullregex/fullregex.h"
#include "pipeline/processors/geoip/geoip.h"
#include "pipeline/processors/json/json.h"
#include "pipeline/processors/json_extract/json_extract.h"
#include "pipeline/processors/kms_encrypt/kms_encrypt.h"
#include "pipeline/processors/kv/kv.h"
#include "pipeline/processors/metric/label_appender/label_appender.h"
#include "pipeline/processors/rewrite/rewrite.h"
#include "pipeline/processors/split_select/split_select.h"
#include "pipeline/processors/strp_time/strp_time.h"
#include "pipeline/processors/url_parse/url_parse.h"

namespace registerall {

// Factories are found by name, so the order of the calls does not matter as long as the names
// differ. A second call on the same registry would meet names already entered and end in the fatal
// stop.
void RegisterAll(processors::Registry& registry) {
  deidentify::Register(registry);
  delimiter::Register(registry);
  jsonproc::Register(registry);
  json_extract::Register(registry);
  kms_encrypt::Register(registry);
  kv::Register(registry);
  fullregex::Register(registry);
  geoip::Register(registry);
  split_select::Register(registry);
  strp_time::Register(registry);
  url_parse::Register(registry);
  edit::Register(registry);
  rewrite::Register(registry);
  drop::Register(registry);
  label_appender::Register(registry);
}

}  // namespace registerall
