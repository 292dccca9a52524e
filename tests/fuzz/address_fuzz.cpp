// The address and header rules of the HTTP client. Fields, one a line: an address, a
// header name, a header value. Whatever is accepted keeps the rules: an http address only
// to a loopback host, a service origin that parses again to itself, header values that
// cannot start another header.
#include "fuzz_support.h"
#include "shell/http.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fuzz::fields(fuzz::as_text(data, size), 3);
  const std::string address(f[0]);
  if (Result<ParsedAddress> parsed = parse_address(address)) {
    NIM_FUZZ_CHECK(parsed->scheme == "http" || parsed->scheme == "https");
    NIM_FUZZ_CHECK(!parsed->host.empty());
    if (check_address(address, true) && parsed->scheme == "http") NIM_FUZZ_CHECK(is_loopback_host(parsed->host));
  }
  for (const bool loopback_http : {false, true}) {
    Result<std::string> origin = resolve_service_origin(address, "https://example.invalid", loopback_http);
    if (origin && !address.empty()) {
      Result<std::string> again = resolve_service_origin(*origin, "https://example.invalid", loopback_http);
      NIM_FUZZ_CHECK(again.ok() && *again == *origin);
    }
  }
  HttpRequest request;
  request.url = "https://example.invalid/p";
  request.headers = {{std::string(f[1]), std::string(f[2])}};
  request.query = {{std::string(f[1]), std::string(f[2])}};
  if (check_request(request)) {
    NIM_FUZZ_CHECK(f[2].find_first_of("\r\n") == std::string_view::npos);
    NIM_FUZZ_CHECK(f[1].find_first_of(":\r\n ") == std::string_view::npos);
  }
  const std::string encoded = request_url(request);
  NIM_FUZZ_CHECK(encoded.find_first_of(" \r\n#") == std::string::npos);
  return 0;
}
