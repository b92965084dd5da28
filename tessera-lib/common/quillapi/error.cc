/*
 * Turns a failed request's record into an error whose text is the record's JSON, encoded once at
 * construction.
 */
#include "common/quillapi/error.h"

#include "brisa/api.h"

namespace quillapi {

std::string ErrorJSON(const ErrorRecord& rec) {
  auto text = brisa::CompatConfig.Marshal(rec);
  return text ? *text : text.error().Message();
}

// ErrorRep is the first base, so the text is encoded from rec before the second base moves its
// strings away. Swapping the bases would encode a moved-from record.
Error::Error(ErrorRecord rec) : kit::ErrorRep(ErrorJSON(rec)), ErrorRecord(std::move(rec)) {}

kit::Error NewError(ErrorRecord rec) { return kit::Error::Make<Error>(std::move(rec)); }

}  // namespace quillapi
