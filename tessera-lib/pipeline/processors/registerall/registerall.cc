#include "pipeline/processors/registerall/registerall.h"

#include <mutex>

#include "pipeline/processors/drop/drop.h"
#include "pipeline/processors/edit/edit.h"
#include "pipeline/processors/json/json.h"
#include "pipeline/processors/json_extract/json_extract.h"
#include "pipeline/processors/rewrite/rewrite.h"
#include "pipeline/processors/strp_time/strp_time.h"

namespace registerall {

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    jsonproc::Register();
    json_extract::Register();
    strp_time::Register();
    edit::Register();
    rewrite::Register();
    drop::Register();
  });
}

}  // namespace registerall
