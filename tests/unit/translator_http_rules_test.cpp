// The request rules shared by the HTTP backends: query encoding, address rule, header
// checks, body reading, status texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/http.h"
#include "translator/translator.h"

namespace nim {
namespace {

// Encoding works byte by byte. Only letters, digits and *-._ pass through, and a space becomes +.
// Every other byte, including ~ and each UTF-8 byte, becomes %XX with upper-case hex.
TEST(FormUrlencode, EncodesEachByteAsTheFormSerializer) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"hola mundo", "hola+mundo"},
      {"a&b=c", "a%26b%3Dc"},
      {"+", "%2B"},
      {"~!'()", "%7E%21%27%28%29"},
      {"/?#%", "%2F%3F%23%25"},
      {"línea\nnueva\r\t", "l%C3%ADnea%0Anueva%0D%09"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {"😀", "%F0%9F%98%80"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F\xFF", "%7F%FF"},
  };
  // Each input is the value of a single pair named q, so each expected output carries a "q="
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(form_urlencode({{"q", c.in}}), "q=" + c.out) << c.in;
}

// Pairs are joined with & in the given order, names are encoded like values, and an empty pair
// still yields "=". request_url adds "?" and the query only when the query is non-empty.
TEST(FormUrlencode, JoinsPairsInOrderAndEncodesNames) {
  EXPECT_EQ(form_urlencode({{"b", "2"}, {"a b", "x&y"}, {"", ""}}), "b=2&a+b=x%26y&=");
  HttpRequest r;
  r.url = "https://h/p";
  EXPECT_EQ(request_url(r), "https://h/p");
  r.query = {{"k", "v w"}};
  EXPECT_EQ(request_url(r), "https://h/p?k=v+w");
}

TEST(ServiceOrigin, OverrideReplacesSchemeHostAndPort) {
  struct Case {
    std::optional<std::string> value;
    bool loopback_http;
    std::string origin;  // empty: refused
  };
  const Case cases[] = {
      {std::nullopt, true, "https://default.example"},
      {"", true, "https://default.example"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080"},
      {"http://127.255.3.4", true, "http://127.255.3.4"},
      {"http://localhost:1", true, "http://localhost:1"},
      {"HTTP://LocalHost:1", true, "http://LocalHost:1"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"https://example.com:8443", true, "https://example.com:8443"},
      {"https://127.0.0.1:4443", false, "https://127.0.0.1:4443"},
      // plain http beyond loopback, or where it is not allowed at all
      {"http://example.com", true, ""},
      {"http://128.0.0.1", true, ""},
      {"http://10.0.0.1:80", true, ""},
      {"http://127.0.0.1.example.com", true, ""},
      {"http://0177.0.0.1", true, ""},
      {"http://127.1", true, ""},
      {"http://[::2]", true, ""},
      {"http://localhost.example", true, ""},
      {"http://127.0.0.1:8080", false, ""},
      // not an origin
      {"https://example.com/v1", true, ""},
      {"https://example.com?x=1", true, ""},
      {"http://user@127.0.0.1", true, ""},
      {"ftp://127.0.0.1", true, ""},
      {"127.0.0.1:8080", true, ""},
      {"https://", true, ""},
      {"https://:443", true, ""},
      {"http://127.0.0.1:", true, ""},
      {"http://127.0.0.1:65536", true, ""},
      {"http://127.0.0.1:0", true, ""},
      {"http://127.0.0.1:8o", true, ""},
      {"https://exa mple.com", true, ""},
      {"https://example.com\r\n", true, ""},
      {"http://[::1", true, ""},
  };
  // An empty origin in a case means the value must be refused.
  for (const auto& c : cases) {
    auto r = resolve_service_origin(c.value, "https://default.example", c.loopback_http);
    const std::string label = c.value.value_or("<unset>");
    if (c.origin.empty()) {
      EXPECT_FALSE(r.ok()) << label << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, c.origin) << label;
    }
  }
}

// Two distinct refusal texts, each quoting the value: one for the http rule and one for an address
// carrying more than an origin.
TEST(ServiceOrigin, RefusalSaysWhy) {
  auto r = resolve_service_origin(std::string("http://example.com"), "https://d", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "plain http is allowed only to loopback hosts (http://example.com)");
  r = resolve_service_origin(std::string("https://example.com/x"), "https://d", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid service address \"https://example.com/x\": only scheme, host and port may be given");
}

// A value is refused if it holds CR, LF, NUL, DEL, another control byte or a non-ASCII byte, or if
// it has a leading or trailing blank. The message names the header and never the value.
TEST(CheckRequest, RefusesInvalidHeadersWithoutRepeatingTheValue) {
  const std::string bad_values[] = {
      "key\r\nX-Injected: 1", "key\n", std::string("ke\0y", 4), "key\x7F", "kéy", "\x01", " key", "key\t",
  };
  for (const auto& value : bad_values) {
    HttpRequest r;
    r.method = "POST";
    r.url = "https://example.com/p";
    r.headers = {{"x-goog-api-key", value}};
    Status s = check_request(r);
    ASSERT_FALSE(s.ok()) << value;
    EXPECT_EQ(s.error(), "error building request: invalid value for header \"x-goog-api-key\"");
  }
  HttpRequest good;
  good.url = "http://127.0.0.1:1/p";
  good.headers = {{"x-goog-api-key", "AIza-Sy_09 with\tinner blanks"}, {"content-type", "application/json"}};
  EXPECT_TRUE(check_request(good).ok());

  // check_request also refuses a header name containing a space, plain http to a non-loopback
  // host, and a method containing a space.
  HttpRequest bad_name = good;
  bad_name.headers = {{"bad name", "v"}};
  EXPECT_FALSE(check_request(bad_name).ok());
  HttpRequest remote_http = good;
  remote_http.url = "http://example.com/p";
  EXPECT_FALSE(check_request(remote_http).ok());
  HttpRequest bad_method = good;
  bad_method.method = "GET /x";
  EXPECT_FALSE(check_request(bad_method).ok());
}

// parse_json_body turns every failure into an error that starts with "error decoding response
// body:" and gives the position or reason.
TEST(ParseJsonBody, ReadsJsonAndDescribesWhereItStops) {
  auto v = parse_json_body(R"([[["Hola",null]],"x"])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)[0][0][0], "Hola");

  auto html = parse_json_body("<html><body>Error</body></html>");
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error(),
            "error decoding response body: parse error at line 1, column 1: syntax error while parsing "
            "value - invalid literal; last read: '<'");
  auto later = parse_json_body("{\n  \"a\": x}");
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().find("line 2, column 8"), std::string::npos) << later.error();
  auto empty = parse_json_body("");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("unexpected end of input"), std::string::npos) << empty.error();
  // Neither escapes as an exception nor is taken for the end of the text.
  auto huge = parse_json_body(R"({"version":1e400})");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "error decoding response body: number overflow parsing '1e400'");
  // The NUL sits right after the complete value "{}", at byte 2, and is reported rather than
  // treated as the end of the text.
  auto nul = parse_json_body(std::string("{}\0{", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "error decoding response body: NUL character at byte 2");
}

// The text is the code, a space and the standard reason phrase. Codes it has no phrase for, here
// 306, 420, 509, 599 and 999, get "<unknown status code>".
TEST(StatusText, CodeBlankAndStandardPhrase) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

}  // namespace
}  // namespace nim
