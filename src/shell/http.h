#pragma once
// The HTTPS client.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace nim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;    // scheme, host, port and path
  Pairs query;        // form-encoded and appended in order
  Pairs headers;
  std::string body;
  std::size_t max_body_bytes = 0;  // 0: no limit
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A failure (no connection, TLS, time-out, broken transfer) carries the client's description.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  virtual std::unique_ptr<HttpClient> create() = 0;
};

}  // namespace nim
