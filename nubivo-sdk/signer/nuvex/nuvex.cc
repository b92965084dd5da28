/*
 * Settles region, service name and keys for one request, in that order, and passes them to the
 * base signer. The first failure is stored in r.Error and ends the work before anything is signed.
 * ExpireTime then decides between a signed query and signed headers.
 */
#include "nubivo-sdk/signer/nuvex/nuvex.h"

#include <chrono>
#include <string>

#include "nubivo-sdk/nubivo/config.h"
#include "nubivo-sdk/request/request.h"
#include "nuvex-sdk/base/sign.h"

namespace nuvex {

void SignSDKRequest(request::Request& r) {
  const nubivo::Config& cfg = r.Config;
  bool hooked = true;
  nubivo::DynamicCredentialsResult dyn;
  if (cfg.DynamicCredentialsWithMeta) {
    custom::RequestMetadata meta;
    meta.ServiceName = r.ClientInfo.ServiceName;
    meta.Version = r.ClientInfo.APIVersion;
    meta.Region = r.ClientInfo.SigningRegion;
    meta.Request = &r.HTTPRequest;
    dyn = cfg.DynamicCredentialsWithMeta(r.Context(), meta);
    if (dyn.Err) {
      r.Error = dyn.Err;
      return;
    }
  } else if (cfg.DynamicCredentialsIncludeError) {
    dyn = cfg.DynamicCredentialsIncludeError(r.Context());
    if (dyn.Err) {
      r.Error = dyn.Err;
      return;
    }
  } else if (cfg.DynamicCredentials) {
    dyn = cfg.DynamicCredentials(r.Context());
  } else {
    hooked = false;
  }

  std::string region;
  if (hooked) {
    // A hook must name a region itself: its keys are not combined with the client's signing
    // region, even when that is set.
    if (!dyn.Region || dyn.Region->empty()) {
      r.Error = nubivo::ErrMissingRegion;
      return;
    }
    region = *dyn.Region;
  } else {
    region = !r.ClientInfo.SigningRegion.empty() ? r.ClientInfo.SigningRegion : cfg.Region.value_or("");
  }
  const std::string& service = !r.ClientInfo.SigningName.empty() ? r.ClientInfo.SigningName : r.ClientInfo.ServiceID;

  // A hook may return only a region; the configured credentials are then used.
  const auto& creds = dyn.Credentials ? dyn.Credentials : cfg.Credentials;
  if (!creds) {
    r.Error = sdkcredentials::ErrEmptyStaticCreds;
    return;
  }
  auto keys = creds->GetBase(region, service);
  if (!keys) {
    r.Error = keys.error();
    return;
  }

  if (r.ExpireTime > kit::Duration{}) {
    base::Values query = base::ParseQuery(r.HTTPRequest.url.raw_query);
    // Added before SignUrl so that the signature covers it. The cast drops fractions: 15 minutes
    // gives "900", 1500 ms gives "1".
    query["X-Expires"] = {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.ExpireTime).count())};
    r.HTTPRequest.url.raw_query = base::EncodeQuery(query);
    if (r.HTTPRequest.url.path.empty()) r.HTTPRequest.url.path = "/";
    auto signed_query = keys->SignUrl(r.HTTPRequest, *r.Clock);
    if (!signed_query) {
      r.Error = signed_query.error();
      return;
    }
    // The signer's result replaces the whole query, not just the signature.
    r.HTTPRequest.url.raw_query = std::move(*signed_query);
    r.SignedHeaderVals = r.HTTPRequest.header;
    return;
  }
  if (kit::Error err = keys->Sign(r.HTTPRequest, *r.Clock)) r.Error = err;
}

const request::NamedHandler& SignRequestHandler() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const request::NamedHandler h{"nuvex.SignRequestHandler", SignSDKRequest};
  return h;
}

}  // namespace nuvex
