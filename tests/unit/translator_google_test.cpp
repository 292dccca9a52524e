// The Google Translate request: what goes on the wire and how each answer is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "support/fake_http.h"
#include "translator/translator.h"

namespace nim {
namespace {

// Clears the origin override around each test, so EnvironmentReplacesTheOrigin cannot change the
// address the request test expects.
class GoogleTranslate : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(kTranslateUrlEnv); }
  void TearDown() override { unsetenv(kTranslateUrlEnv); }
  FakeHttp http;
};

// lang_code matches whole names exactly, so case, accents and trailing blanks all count. Any other
// name falls back to "es", including the empty name and a code such as "en".
TEST(LangCode, ExactNamesGiveTheirCodesAndAnythingElseSpanish) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"Inglés", "en"}, {"Francés", "fr"}, {"Alemán", "de"}, {"Portugués", "pt"},
      {"Italiano", "it"}, {"Japonés", "ja"}, {"Coreano", "ko"}, {"Chino simplificado", "zh-CN"},
      {"Ruso", "ru"}, {"Español", "es"},
      {"", "es"}, {"inglés", "es"}, {"Ingles", "es"}, {"Inglés ", "es"}, {"chino simplificado", "es"},
      {"en", "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_code(c.name), c.code) << c.name;
}

// read_google_answer takes body[0] as the segment list and keeps, from each segment, only its
// element 0 when that is a string. shape_ok is false only when the body is not an array or its
// element 0 is not an array.
TEST(ReadGoogleAnswer, JoinsTheElementZeroStringsOfElementZerosSegments) {
  struct Case {
    std::string body;
    bool shape_ok;
    std::string joined;
  };
  const Case cases[] = {
      {R"([[["A","a"],["B",null,1],[null,"c"]]])", true, "AB"},
      {R"([[[1],[["x"]],[],"str",{"0":"o"},null,["C"],[true]]])", true, "C"},
      {R"([[["Hola "],["mundo\n"]],[["not element 0"]],"es"])", true, "Hola mundo\n"},
      {R"([[[["deeper"]],[{"0":"x"}]]])", true, ""},
      {"[[]]", true, ""},
      {"[]", false, ""},
      {"[null,[[\"x\"]]]", false, ""},
      {R"({"0":[["x"]]})", false, ""},
      {R"("x")", false, ""},
      // Nesting anywhere else is skipped, however deep.
      {"[[[\"x\"]]," + std::string(100000, '[') + std::string(100000, ']') + "]", true, "x"},
      {"[[[\"x\"],[" + std::string(100000, '[') + std::string(100000, ']') + "],[\"y\"]]]", true, "xy"},
  };
  // Trace of the first case: the segments ["A","a"], ["B",null,1] and [null,"c"] contribute "A",
  // "B" and nothing, which join to "AB".
  for (const Case& c : cases) {
    auto a = read_google_answer(c.body);
    // ok() is true in every case here, so a wrong shape is reported through shape_ok and not as an
    // error.
    ASSERT_TRUE(a.ok()) << c.body.substr(0, 60) << ": " << a.error();
    EXPECT_EQ(a->shape_ok, c.shape_ok) << c.body.substr(0, 60);
    EXPECT_EQ(a->segment_texts, c.joined) << c.body.substr(0, 60);
  }
}

// Expects one GET with no headers and no body. The query is client, sl, tl, dt, q in that order,
// and the text is form-encoded: spaces become +; &, comma, quotes and + are percent-escaped;
// accented letters become their UTF-8 bytes. "Chino simplificado" maps to tl=zh-CN.
TEST_F(GoogleTranslate, SendsTheGetWithTheFiveQueryPairsInOrder) {
  http.answer(200, R"([[["Hello & goodbye","Hola & adiós",null,null,10]],null,"es"])");
  auto r = translate_google(http, "Hola & adiós, \"tú\"+yo", "Chino simplificado");
  ASSERT_TRUE(r.ok()) << r.error();
  // The result is element 0 of the segment, which holds the translation; element 1, the source
  // text, is ignored.
  EXPECT_EQ(*r, "Hello & goodbye");
  const auto sent = http.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url,
            "https://translate.googleapis.com/translate_a/single"
            "?client=gtx&sl=auto&tl=zh-CN&dt=t&q=Hola+%26+adi%C3%B3s%2C+%22t%C3%BA%22%2Byo");
  EXPECT_TRUE(sent[0].headers.empty());
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(http.clients_created(), 1);
}

// Plain http to loopback is accepted and replaces only the origin. Plain http to another host is
// refused.
TEST_F(GoogleTranslate, EnvironmentReplacesTheOrigin) {
  setenv(kTranslateUrlEnv, "http://127.0.0.1:8123", 1);
  http.answer(200, R"([[["x"]]])");
  ASSERT_TRUE(translate_google(http, "a", "Ruso").ok());
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].url, "http://127.0.0.1:8123/translate_a/single?client=gtx&sl=auto&tl=ru&dt=t&q=a");

  setenv(kTranslateUrlEnv, "http://translate.example.com", 1);
  auto r = translate_google(http, "a", "Ruso");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error de red: plain http is allowed only to loopback hosts (http://translate.example.com)");
  // The count stays at one because the refused address never reaches the transport.
  EXPECT_EQ(http.requests().size(), 1u);
}

// A status whose body breaks off during reading, with the text the transport reports.
struct BrokenBody {
  int status;
  const char* description;
};

// Only a 2xx body is read. Any other status gives "Google Translate" plus the status text without
// reading the body, and no case ever retries. The joined text is returned untrimmed, but text that
// holds nothing once NULs are dropped and blanks ignored counts as no translation.
TEST_F(GoogleTranslate, EachAnswerGivesItsResult) {
  struct Case {
    const char* label;
    std::variant<int, const char*, BrokenBody> status_or_failure;  // a status, or a send failure text
    std::string body;
    bool ok;
    std::string text;  // the translation, or the message
  };
  const std::string html = "<!DOCTYPE html><html><body>Error 500</body></html>";
  // "error status, body broken off" still reports the status, because a non-2xx body is never
  // read. The NUL in its case is at byte 9, the length of [[["x"]]].
  const Case cases[] = {
      {"segments", 200, R"([[["Hello ","Hola ",null],["world","mundo"]],null,"es"])", true, "Hello world"},
      {"null segment adds nothing", 200, R"([[["A"],["B"],[null]]])", true, "AB"},
      {"trailing line feed kept", 200, R"([[["Hello\n"]]])", true, "Hello\n"},
      {"blanks around kept", 200, R"([[["  Hello "]]])", true, "  Hello "},
      {"other 2xx is read", 203, R"([[["x"]]])", true, "x"},
      {"send failure", "Couldn't connect to server", "", false, "Error de red: Couldn't connect to server"},
      {"429, body not read", 429, html, false, "Google Translate 429 Too Many Requests"},
      {"503", 503, R"([[["x"]]])", false, "Google Translate 503 Service Unavailable"},
      {"no phrase", 599, "", false, "Google Translate 599 <unknown status code>"},
      {"3xx is no success", 302, "", false, "Google Translate 302 Found"},
      {"object", 200, "{}", false, "Respuesta inesperada de Google Translate"},
      {"empty array", 200, "[]", false, "Respuesta inesperada de Google Translate"},
      {"element 0 null", 200, "[null]", false, "Respuesta inesperada de Google Translate"},
      {"element 0 string", 200, R"(["Hello"])", false, "Respuesta inesperada de Google Translate"},
      {"a string", 200, R"("Hello")", false, "Respuesta inesperada de Google Translate"},
      {"no segments", 200, "[[]]", false, "Google Translate no devolvió traducción"},
      {"only null pieces", 200, "[[[null],[5]]]", false, "Google Translate no devolvió traducción"},
      {"only white space", 200, R"([[[" \n"],["\t\u3000"]]])", false, "Google Translate no devolvió traducción"},
      {"html body", 200, html, false,
       "Respuesta inválida: error decoding response body: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '<'"},
      {"empty body", 200, "", false,
       "Respuesta inválida: error decoding response body: parse error at line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"number out of range", 200, R"([[["x"]],1e400])", false,
       "Respuesta inválida: error decoding response body: number overflow parsing '1e400'"},
      {"NUL byte after the value", 200, std::string("[[[\"x\"]]]\0junk", 14), false,
       "Respuesta inválida: error decoding response body: NUL character at byte 9"},
      {"body broken off", BrokenBody{200, "transfer closed"}, "", false, "Respuesta inválida: transfer closed"},
      {"error status, body broken off", BrokenBody{503, "transfer closed"}, "", false,
       "Google Translate 503 Service Unavailable"},
      {"NUL characters dropped", 200, R"([[["He\u0000llo\u0000"],["\u0000!"]]])", true, "Hello!"},
      {"only NUL and blanks", 200, R"([[["\u0000 "]]])", false, "Google Translate no devolvió traducción"},
  };
  // The variant picks the FakeHttp call: int queues a normal answer, BrokenBody queues a body that
  // breaks off, and text queues a send failure.
  for (const auto& c : cases) {
    FakeHttp fake;
    if (std::holds_alternative<int>(c.status_or_failure))
      fake.answer(std::get<int>(c.status_or_failure), c.body);
    else if (const auto* broken = std::get_if<BrokenBody>(&c.status_or_failure))
      fake.answer_broken_body(broken->status, broken->description);
    else
      fake.fail(std::get<const char*>(c.status_or_failure));
    auto r = translate_google(fake, "Hola", "Inglés");
    ASSERT_EQ(r.ok(), c.ok) << c.label << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.text) << c.label;
    EXPECT_EQ(fake.requests().size(), 1u) << c.label << ": no second attempt";
  }
}

}  // namespace
}  // namespace nim
