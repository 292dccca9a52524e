/*
 * Holds the request rules every HTTP backend shares: form encoding of queries, header name and
 * value checks, address parsing with the loopback-only rule for plain http, service origin
 * resolution and JSON body decoding. check_request runs the address through check_address, which
 * calls parse_address, before any header is looked at. resolve_service_origin parses the override,
 * refuses any path, then rebuilds the origin from the parsed parts. parse_json_body and
 * read_json_body both refuse NUL bytes before parsing and word every failure through
 * decode_failure, so callers see one message format.
 */
#include "shell/http.h"

#include <cstdlib>

#include "common/text.h"

namespace nim {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII-only lowercasing that does not depend on the C locale, so bytes above 0x7F pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive ASCII comparison; the lengths are compared first, so "localhost." never matches
// "localhost".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Each byte outside the kept set is encoded on its own, so a multi-byte UTF-8 character becomes
// several escapes; for example "a b/" becomes "a+b%2F".
void form_encode_into(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      append_hex(out, c);
    }
  }
}

// Four decimal numbers 0-255 without leading zeros (a leading zero means octal to some
// resolvers, so such a text is not taken for loopback).
bool parse_ipv4(std::string_view s, unsigned (&parts)[4]) {
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    parts[k] = v;
  }
  return i == s.size();
}

// An unbracketed host may hold only letters, digits, '-', '.' and '_', so percent escapes and
// non-ASCII names are refused.
bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_ascii_alnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string form_urlencode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // '&' goes before every pair but the first, and an empty list gives an empty string.
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

std::string request_url(const HttpRequest& request) {
  // With an empty query the url goes out unchanged, with no trailing '?'.
  if (request.query.empty()) return request.url;
  return request.url + "?" + form_urlencode(request.query);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool tchar = is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Only tab and 0x20-0x7E pass, so CR, LF, NUL and bytes above 0x7E are refused and a value
    // cannot start a new header line.
    if (c == '\t' || (c >= 0x20 && c <= 0x7E)) continue;
    return false;
  }
  // Leading or trailing blanks would be dropped by the receiver: the value would change.
  if (!value.empty()) {
    const char first = value.front(), last = value.back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
  }
  return true;
}

Result<ParsedAddress> parse_address(std::string_view address) {
  for (const char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    // Any byte at or below space, or from DEL up, is refused first, so the later steps see
    // printable ASCII only.
    if (c <= 0x20 || c >= 0x7F) return err("the address holds a blank, a control character or a non-ASCII byte");
  }
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return err("the address has no scheme");
  ParsedAddress out;
  for (const char c : address.substr(0, sep)) out.scheme += lower(c);
  if (out.scheme != "http" && out.scheme != "https") return err("the scheme is neither http nor https");
  std::string_view rest = address.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  out.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (authority.find('@') != std::string_view::npos) return err("the address carries user information");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err("the IPv6 host has no closing bracket");
    // The brackets are stripped: "[::1]:8080" gives host "::1" and port "8080"; "[]" leaves an
    // empty host, which is refused below.
    out.host = std::string(authority.substr(1, close - 1));
    for (const char c : out.host)
      if (!(is_ascii_alnum(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return err("the IPv6 host is malformed");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return err("the host is malformed");
      port = after.substr(1);
      if (port.empty()) return err("the port is empty");
    }
  } else {
    // Outside brackets the first ':' splits host from port, so "a:b:c" gives port "b:c", which is
    // refused as not a number.
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return err("the port is empty");
    }
    for (const char c : out.host)
      if (!is_host_char(c)) return err("the host is malformed");
  }
  if (out.host.empty()) return err("the address has no host");
  // Refusing more than five digits keeps port_value far from overflow. "00080" still passes as the
  // value 80 while port keeps the text "00080".
  if (port.size() > 5) return err("the port is out of range");
  unsigned long port_value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return err("the port is not a number");
    port_value = port_value * 10 + static_cast<unsigned long>(c - '0');
  }
  // Ports "0" and "65536" fail here, and an absent port stays empty rather than taking a default.
  if (!port.empty() && (port_value == 0 || port_value > 65535)) return err("the port is out of range");
  out.port = std::string(port);
  return out;
}

bool is_loopback_host(std::string_view host) {
  // For IPv6 only the literal "::1" counts, while "localhost" matches in any letter case, such as
  // "LocalHost".
  if (iequals(host, "localhost") || host == "::1") return true;
  unsigned parts[4];
  return parse_ipv4(host, parts) && parts[0] == 127;
}

Status check_address(std::string_view address, bool allow_loopback_http) {
  auto parsed = parse_address(address);
  if (!parsed) return err("invalid address " + quote_for_message(address) + ": " + parsed.error());
  // An https address passes with no host check; only plain http meets the loopback rule.
  if (parsed->scheme == "http") {
    if (!allow_loopback_http) return err("plain http is not allowed (" + std::string(address) + ")");
    if (!is_loopback_host(parsed->host))
      return err("plain http is allowed only to loopback hosts (" + std::string(address) + ")");
  }
  return ok();
}

Status check_request(const HttpRequest& request) {
  if (request.method.empty()) return err("error building request: no method");
  // Only upper-case ASCII letters are accepted, so "get" and "M-SEARCH" are both refused.
  for (const char c : request.method)
    if (c < 'A' || c > 'Z') return err("error building request: invalid method");
  // Loopback http is always allowed here, so a request to a local server passes while http to any
  // other host fails.
  if (Status s = check_address(request.url, true); !s) return err("error building request: " + s.error());
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return err("error building request: invalid header name " + quote_for_message(name));
    // The value is not repeated: it may be a key.
    if (!is_valid_header_value(value)) return err("error building request: invalid value for header \"" + name + "\"");
  }
  return ok();
}

Result<std::string> resolve_service_origin(const std::optional<std::string>& override_value,
                                           std::string_view default_origin,
                                           bool allow_loopback_http) {
  // An unset or empty override falls back to the default, which is returned without any check.
  if (!override_value || override_value->empty()) return std::string(default_origin);
  const std::string& value = *override_value;
  auto parsed = parse_address(value);
  if (!parsed) return err("invalid service address " + quote_for_message(value) + ": " + parsed.error());
  if (!parsed->rest.empty() && parsed->rest != "/")
    return err("invalid service address " + quote_for_message(value) + ": only scheme, host and port may be given");
  if (Status s = check_address(value, allow_loopback_http); !s) return std::move(s).take_error();
  std::string origin = parsed->scheme + "://";
  origin += parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  if (!parsed->port.empty()) origin += ":" + parsed->port;
  return origin;
}

Result<std::string> service_origin_from_env(const char* env_name, std::string_view default_origin,
                                            bool allow_loopback_http) {
  std::optional<std::string> value;
  // An unset variable gives nullopt and an empty one an empty string, and both lead to the
  // default.
  if (const char* v = std::getenv(env_name)) value = std::string(v);
  return resolve_service_origin(value, default_origin, allow_loopback_http);
}

namespace {

std::string decode_failure(std::string_view what) {
  // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 1: ...".
  if (const std::size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return "error decoding response body: " + utf8_lossy(what);
}

// The reader takes a NUL byte for the end of the text, so whatever follows would go unseen;
// valid JSON holds none (inside strings it must be escaped).
std::optional<std::string> nul_failure(std::string_view body) {
  const std::size_t at = body.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // For example, the body "{}\0x" is reported as "NUL character at byte 2".
  return decode_failure("NUL character at byte " + std::to_string(at));
}

}  // namespace

Result<Json> parse_json_body(std::string_view body) {
  if (auto nul = nul_failure(body)) return err(*nul);
  try {
    // Json::parse reads the whole view as one value, so text after it other than whitespace is a
    // parse error.
    return Json::parse(body);
  } catch (const Json::exception& e) {  // parse errors, and numbers out of range
    return err(decode_failure(e.what()));
  }
}

bool JsonBodyReader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  // The position and token arguments are ignored because the library message already says where
  // parsing stopped. Returning false stops the parse, and sax_parse then returns false.
  failure_ = decode_failure(e.what());
  return false;
}

Status read_json_body(std::string_view body, JsonBodyReader& reader) {
  if (auto nul = nul_failure(body)) return err(*nul);
  bool parsed = false;
  try {
    // The last argument asks for strict parsing, so text after the value is reported through
    // parse_error.
    parsed = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return err(decode_failure(e.what()));
  }
  // A false result with no recorded failure means one of the reader's own callbacks returned
  // false, which is worded as "the reader stopped".
  if (!parsed) return err(reader.failure().empty() ? decode_failure("the reader stopped") : reader.failure());
  return ok();
}

}  // namespace nim
