// Records the request pipeline hands to the configuration's hooks and
// interceptors.
//
// They borrow the pipeline's request and answer: pointers stay valid only
// for the duration of the hook call that receives them.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/errors.h"
#include "nubivo-sdk/response/response.h"
#include "nuvex-sdk/base/http.h"
#include "nuvex-sdk/base/transport.h"

namespace custom {

struct RequestMetadata {
  std::string ServiceName;
  std::string Version;
  std::string Action;
  std::string HttpMethod;
  std::string Region;
  base::HttpRequest* Request = nullptr;
  base::Values* RawQuery = nullptr;
};

// The client's service description.
struct ClientInfo {
  std::string ServiceName;
  std::string ServiceID;  // signs the request when SigningName is empty
  std::string APIVersion;
  std::string Endpoint;
  std::string SigningName;
  std::string SigningRegion;
};

struct RequestInfo {
  kit::Context Context;
  base::HttpRequest* Request = nullptr;
  base::HttpResponse* Response = nullptr;
  std::string Name;
  std::string Method;
  custom::ClientInfo ClientInfo;
  std::string URI;
  base::Header Header;
  std::string URL;
  std::any Input;
  std::any Output;
  response::ResponseMetadata* Metadata = nullptr;
  kit::Error Error;
};

// Hooks around each request: After receives what Before returned.
struct SdkInterceptor {
  std::function<std::any(const RequestInfo&)> Before;
  std::function<void(const RequestInfo&, const std::any&)> After;
};

}  // namespace custom
