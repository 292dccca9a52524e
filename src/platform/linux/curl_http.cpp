// Placeholder until the libcurl backend lands.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoHttp final : public HttpClientFactory {
  class Client final : public HttpClient {
   public:
    Result<HttpResponse> send(const HttpRequest&) override { return err("network is not available"); }
  };

 public:
  std::unique_ptr<HttpClient> create() override { return std::make_unique<Client>(); }
};
}  // namespace
std::unique_ptr<HttpClientFactory> make_curl_http_factory() { return std::make_unique<NoHttp>(); }
}  // namespace nim::linux_backend
