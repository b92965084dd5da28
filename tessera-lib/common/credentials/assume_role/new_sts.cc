#include "common/credentials/assume_role/new_sts.h"

namespace assume_role {

// The second-generation STS client is not linked into this build yet: the
// session cannot be made and the provider falls back to the first-generation
// client.
NewStsOutcome CallNewSts(const NewStsRequest& /*req*/) {
  NewStsOutcome out;
  out.SessionErr = kit::Error::New("second-generation STS client is not available");
  return out;
}

}  // namespace assume_role
