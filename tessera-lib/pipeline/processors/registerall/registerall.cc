#include "pipeline/processors/registerall/registerall.h"

#include <mutex>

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

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    deidentify::Register();
    delimiter::Register();
    jsonproc::Register();
    json_extract::Register();
    kms_encrypt::Register();
    kv::Register();
    fullregex::Register();
    geoip::Register();
    split_select::Register();
    strp_time::Register();
    url_parse::Register();
    edit::Register();
    rewrite::Register();
    drop::Register();
    label_appender::Register();
  });
}

}  // namespace registerall
