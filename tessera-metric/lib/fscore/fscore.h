// Reading a local file or an http/https address as one call.
//
// The HTTP GET goes through a fetch function, the seam to the project's HTTP
// transport with its default client settings: ReadFileOrHTTP never speaks
// HTTP itself. Files are read through the file environment.
//
// Thread safety: ReadFileOrHTTP is safe from any thread when the fetch
// function and the environment are. SetDefaultEnv and SetDefaultFetcher
// belong to start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/errors.h"
#include "kit/result.h"
#include "platform/osenv/env.h"

namespace fscore {

// The answer of one HTTP GET. `read_error` is set when the body could not
// be read whole after the status arrived.
struct HTTPResponse {
  int status = 0;
  std::string body;
  kit::Error read_error;
};

// Does one HTTP GET of `url`; an error when no answer came.
using Fetcher = std::function<kit::Result<HTTPResponse>(const std::string& url)>;

// Where ReadFileOrHTTP reads from.
struct Source {
  osenv::Env* env = nullptr;  // none leaves files unreadable
  Fetcher fetch;
};

// Whether `path` is an http or https address with a host.
bool IsHTTPURL(std::string_view path);

// The content of the file at `path`, or the body of a 200 answer to a GET
// of the address `path`.
kit::Result<std::string> ReadFileOrHTTP(const Source& src, const std::string& path);

// A GET through the project's HTTP transport with its default client
// settings (redirects followed, proxy and CA from nothing but the caller),
// bounded by one minute.
Fetcher TransportFetcher();

// The process's source: the file environment and the fetch function set at
// start-up (no environment and TransportFetcher until then).
Source DefaultSource();
void SetDefaultEnv(osenv::Env& env);
void SetDefaultFetcher(Fetcher fetch);

}  // namespace fscore
