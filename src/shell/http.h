#pragma once
// The HTTPS client, and the request rules every backend shares: the form encoding of the
// query, the header checks and the service addresses.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;    // scheme, host, port and path
  Pairs query;        // form-encoded and appended in order
  Pairs headers;      // sent in order, besides the client's own
  std::string body;
  // 0: no limit. A longer body is not read on (HttpResponse::body_error); memory stays
  // bounded by the limit.
  std::size_t max_body_bytes = 0;
  // 0: the client's own bound of 30 s in all; a download of a large file sets a longer one.
  long total_timeout_ms = 0;
  // An answer with a status outside 200-299 comes back as soon as its status line and
  // headers are in, without its body; the transfer ends there.
  bool skip_error_body = false;
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int status_code, std::string body_text, std::optional<std::string> broken_body = std::nullopt)
      : status(status_code), body(std::move(body_text)), body_error(std::move(broken_body)) {}

  int status = 0;
  std::string body;
  // The status and headers came, but the body could not be read in full (broken off,
  // longer than max_body_bytes): the client's description. `body` is then empty.
  std::optional<std::string> body_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A failure (bad request, no connection, TLS, time-out, a connection closed before the
  // headers were in) carries the client's description. A request that `check_request`
  // refuses fails without being sent. A request other than GET or HEAD goes on the wire at
  // most once: when a reused connection closes on it, it is not sent again on a new one.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  // A client with default settings. One client may send several requests and reuse its
  // connection between them.
  virtual std::unique_ptr<HttpClient> create() = 0;
};

// The failures of an exchange with a service, as the user reads them: the request got no
// answer ("Error de red: ..."), or the answer was not what the service gives
// ("Respuesta inválida: ...").
inline Error network_error(std::string_view detail) { return err("Error de red: " + std::string(detail)); }
inline Error invalid_answer(std::string_view detail) { return err("Respuesta inválida: " + std::string(detail)); }

// The application/x-www-form-urlencoded serializer of the URL Standard: pairs joined by "&",
// name and value by "=", ASCII alphanumerics and "*-._" kept, a blank as "+", every other byte
// percent-encoded with upper-case hex digits.
std::string form_urlencode(const Pairs& pairs);

// The address that goes on the wire: `url`, then "?" and the encoded query when there is one.
std::string request_url(const HttpRequest& request);

// RFC 9110 token (header names) and field value: visible ASCII, blanks and tabs inside.
// Bytes outside ASCII (obsolete text) are refused as well: a sender must not produce them.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// What every backend checks before sending: a method of letters, an address that
// `check_address` accepts (plain http only to loopback hosts), valid header names and values.
// The failure text never repeats a header value (it may be a secret).
Status check_request(const HttpRequest& request);

// The parts of an absolute http(s) address that the rules need.
struct ParsedAddress {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written; IPv6 without its brackets
  std::string port;    // digits, empty when none
  std::string rest;    // path, query and fragment, from the first "/", "?" or "#"
};
// Only "http" and "https" with a host and no user information are accepted.
Result<ParsedAddress> parse_address(std::string_view address);

// "localhost", an IPv4 address in 127.0.0.0/8 written as four decimal numbers, or "::1".
bool is_loopback_host(std::string_view host);

// An address may be https, or http when `allow_loopback_http` and its host is loopback.
Status check_address(std::string_view address, bool allow_loopback_http);

// A service's origin (scheme, host and port, no trailing slash). `override_value` (from an
// environment variable) replaces the default when it is set and not empty; it may carry no
// path other than "/", no query and no fragment, and passes `check_address`.
Result<std::string> resolve_service_origin(const std::optional<std::string>& override_value,
                                           std::string_view default_origin,
                                           bool allow_loopback_http);
// The same with the value of the environment variable `env_name`.
Result<std::string> service_origin_from_env(const char* env_name, std::string_view default_origin,
                                            bool allow_loopback_http);

// The answer's body read as one JSON value; a failure says where the text stops being JSON
// (a number out of range and a NUL byte included).
Result<Json> parse_json_body(std::string_view body);

// A reader that sees the body's JSON as a stream of events and keeps only what it needs,
// so that no answer costs much more memory than its own bytes, however it is nested.
class JsonBodyReader : public nlohmann::json_sax<Json> {
 public:
  bool binary(binary_t&) override { return true; }  // never met in JSON text
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) final;
  const std::string& failure() const { return failure_; }

 private:
  std::string failure_;
};
// Runs `reader` over the whole body; the failure is worded as parse_json_body's.
Status read_json_body(std::string_view body, JsonBodyReader& reader);

}  // namespace nim
