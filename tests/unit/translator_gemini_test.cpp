// The Gemini rewrite request: prompt, body and headers, and the model fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_http.h"
#include "translator/translator.h"

namespace nim {
namespace {

// kFirst and kSecond are the full addresses the two GEMINI_MODELS entries give with the default
// origin. The fallback test checks the first request against kFirst and any second request against
// kSecond.
const char* const kFirst = "https://generativelanguage.googleapis.com/v1beta/models/gemini-flash-latest:generateContent";
const char* const kSecond =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-flash-lite-latest:generateContent";

// Builds the smallest success body the reader accepts, with the text at
// candidates[0].content.parts[0].text. The fallback cases show this is the only path that is read.
// dump() writes compact JSON, so the size of text_answer("Hello") is also the byte offset just
// past its closing brace.
std::string text_answer(const std::string& text) {
  return Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}}}})}}.dump();
}
// Builds an error body whose error.message is the text the translator appends after the status and
// model, as in "Gemini 503 Service Unavailable (gemini-flash-lite-latest): two".
std::string error_answer(const std::string& message) { return Json{{"error", {{"message", message}}}}.dump(); }

// Clears the origin override before and after each test. A value set in
// EnvironmentReplacesTheOrigin, or one inherited from the process environment, could otherwise
// change the addresses the other tests expect.
class Gemini : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(kGeminiUrlEnv); }
  void TearDown() override { unsetenv(kGeminiUrlEnv); }
  FakeHttp http;
};

// Only the four exact lower-case keys map to a register. The loop shows the match is sensitive to
// case and blanks: "Casual", "formal " and the empty string all fall back to "neutro".
TEST(ToneDescription, KeysGiveTheirRegisterAndOthersNeutral) {
  EXPECT_EQ(tone_description("formal"), "formal y educado");
  EXPECT_EQ(tone_description("profesional"), "profesional, claro y cortés, apto para entorno laboral");
  EXPECT_EQ(tone_description("casual"), "casual y natural, como un mensaje de chat entre amigos (Discord)");
  EXPECT_EQ(tone_description("gamer"), "informal con jerga gamer natural en ese idioma");
  for (const char* other : {"neutro", "", "Casual", "Formal", "formal ", "otro"}) EXPECT_EQ(tone_description(other), "neutro") << other;
}

// The order matters. The first entry is tried first and the second only after a retryable answer,
// which is why ModelFallback expects kFirst and then kSecond.
TEST(GeminiModels, FlashThenLite) {
  ASSERT_EQ(GEMINI_MODELS.size(), 2u);
  EXPECT_EQ(GEMINI_MODELS[0], "gemini-flash-latest");
  EXPECT_EQ(GEMINI_MODELS[1], "gemini-flash-lite-latest");
}

// Checks one successful call end to end: the key is trimmed and sent only as a header, and the
// field is embedded verbatim in the prompt inside a JSON body.
TEST_F(Gemini, SendsThePromptBodyAndHeadersToTheFirstModel) {
  http.answer(200, text_answer("Hi \"you\""));
  // The field mixes leading blanks, quotes, a backslash, an emoji, a line feed and a tab. The
  // prompt must keep it untouched, while the body must JSON-escape it.
  const std::string field = "  Hola \"tú\" \\ 😀\nsegunda línea\t";
  // The key is wrapped in a blank, a tab and a line feed. The header check shows these are
  // stripped before it becomes the header value.
  auto r = translate_gemini(http, " \tAIzaKEY-123_x\n", "Chino simplificado", "gamer", field);
  ASSERT_TRUE(r.ok()) << r.error();
  // The quotes survive unchanged. Only surrounding white space is trimmed from replies, as the
  // "text trimmed" fallback case shows.
  EXPECT_EQ(*r, "Hi \"you\"");

  const auto sent = http.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, kFirst);
  // Exactly these two header pairs are sent, and the key appears only here.
  EXPECT_EQ(sent[0].headers, (Pairs{{"x-goog-api-key", "AIzaKEY-123_x"}, {"content-type", "application/json"}}));
  // The key, which begins with "AIza", must never appear in the request address.
  EXPECT_EQ(sent[0].url.find("AIza"), std::string::npos);
  // Expected prompt: the language name appears twice and the tone description follows "registro".
  // It ends with a blank line, "Mensaje:" and the field exactly as given, including its leading
  // blanks and trailing tab.
  const std::string prompt =
      "Traduce el siguiente mensaje a Chino simplificado con un registro informal con jerga gamer natural en ese "
      "idioma. Responde SOLO con la traducción, sin comillas, sin explicaciones ni notas. Conserva emojis, "
      "menciones (@usuario), enlaces y saltos de línea tal cual. Si el mensaje ya está en Chino simplificado, "
      "reescríbelo solo si el tono lo requiere; si no, devuélvelo igual.\n\nMensaje:\n"
      "  Hola \"tú\" \\ 😀\nsegunda línea\t";
  // gemini_prompt takes the tone's description rather than its key, so the test passes it through
  // tone_description, as translate_gemini must.
  EXPECT_EQ(gemini_prompt("Chino simplificado", tone_description("gamer"), field), prompt);
  const std::string escaped_prompt =
      "Traduce el siguiente mensaje a Chino simplificado con un registro informal con jerga gamer natural en ese "
      "idioma. Responde SOLO con la traducción, sin comillas, sin explicaciones ni notas. Conserva emojis, "
      "menciones (@usuario), enlaces y saltos de línea tal cual. Si el mensaje ya está en Chino simplificado, "
      "reescríbelo solo si el tono lo requiere; si no, devuélvelo igual.\\n\\nMensaje:\\n"
      "  Hola \\\"tú\\\" \\\\ 😀\\nsegunda línea\\t";
  // The body must match byte for byte: compact JSON with the keys in this order, temperature 0.3
  // and a thinking budget of 0. Any added whitespace or reordering fails.
  EXPECT_EQ(sent[0].body, "{\"contents\":[{\"parts\":[{\"text\":\"" + escaped_prompt +
                              "\"}]}],\"generationConfig\":{\"temperature\":0.3,\"thinkingConfig\":{\"thinkingBudget\":0}}}");
}

// The override replaces only scheme, host and port. The trailing slash in the variable is dropped,
// so the path joins as /v1beta/... and not //v1beta/..., and the IPv6 literal keeps its brackets.
TEST_F(Gemini, EnvironmentReplacesTheOrigin) {
  setenv(kGeminiUrlEnv, "http://[::1]:9999/", 1);
  http.answer(200, text_answer("x"));
  ASSERT_TRUE(translate_gemini(http, "k", "Inglés", "casual", "hola").ok());
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].url, "http://[::1]:9999/v1beta/models/gemini-flash-latest:generateContent");
}

// Each blank key is refused before anything is sent. The last key is an ideographic space followed
// by a no-break space, so "blank" covers Unicode white space, not only ASCII.
TEST_F(Gemini, BlankKeySendsNothing) {
  for (const char* key : {"", "   ", "\t\n", "\u3000\u00A0"}) {
    auto r = translate_gemini(http, key, "Inglés", "casual", "hola");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Falta la API key de Gemini (configúrala en Ajustes)");
  }
  EXPECT_TRUE(http.requests().empty());
}

// Keys that cannot be a header value fail as a network error raised while building the request:
// CR/LF, NUL, DEL, a non-ASCII byte, or a bare line feed inside the key. The message names the
// header but never repeats any part of the key.
TEST_F(Gemini, KeyThatIsNoHeaderValueIsASendFailureThatHidesIt) {
  // The explicit length 7 keeps the embedded NUL; without it the string would end at "SEC".
  for (const std::string& key : {std::string("SECRET\r\nX-Injected: 1"), std::string("SEC\0RET", 7),
                                std::string("SECRET\x7F"), std::string("SECRETé"), std::string("SEC\nRET")}) {
    auto r = translate_gemini(http, key, "Inglés", "casual", "hola");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error de red: error building request: invalid value for header \"x-goog-api-key\"");
    EXPECT_EQ(r.error().find("SEC"), std::string::npos);
  }
  // The header check runs before the transport is reached, so no request is recorded for any of
  // these keys.
  EXPECT_TRUE(http.requests().empty());
}

// Scripts one transport outcome for ModelFallback; the loop at the end of that test turns the sign
// of status into the matching FakeHttp call.
struct Answer {
  int status;  // 0: send failure; negative: that status with a body broken off
  std::string body;
};

// Read together, the cases give these rules. A 429 or 503 from the first model, or a 2xx from it
// with no usable text, moves on to the second model. Any other status, a send failure, or a body
// that fails to parse ends the call at once. The second model's outcome is always final, and its
// errors name that model.
TEST_F(Gemini, ModelFallback) {
  struct Case {
    const char* label;
    std::vector<Answer> answers;
    bool ok;
    std::string text;
    // The number of requests that must be sent: 1 when the first answer is final, 2 when the call
    // fell back.
    std::size_t requests;
  };
  // This body is not JSON, and parsing comes before the status is considered. So "html on 503"
  // ends with the parse error after one request and does not fall back.
  const std::string html = "<html>busy</html>";
  const std::string invalid =
      "Respuesta inválida: error decoding response body: parse error at line 1, column 1: syntax error while "
      "parsing value - invalid literal; last read: '<'";
  // Worked traces. "429 then no text" falls back and then reports the missing text. "NUL byte
  // after the value" reports the byte right after the compact JSON, which is
  // text_answer("Hello").size(). "later candidates win" replaces the first candidates array with
  // 5, so the first model gives no text. "deep nesting skipped" buries 100000 nested arrays under
  // an unread key and still finds the text.
  const Case cases[] = {
      {"first gives text", {{200, text_answer("Hello")}}, true, "Hello", 1},
      {"text trimmed", {{200, text_answer(" \n Hello\n there \n")}}, true, "Hello\n there", 1},
      {"429 then text", {{429, error_answer("quota")}, {200, text_answer("Hello")}}, true, "Hello", 2},
      {"503 then text", {{503, error_answer("busy")}, {201, text_answer("Hello")}}, true, "Hello", 2},
      {"503 twice", {{503, error_answer("one")}, {503, error_answer("two")}}, false,
       "Gemini 503 Service Unavailable (gemini-flash-lite-latest): two", 2},
      {"429 then 400", {{429, error_answer("one")}, {400, error_answer("bad")}}, false,
       "Gemini 400 Bad Request (gemini-flash-lite-latest): bad", 2},
      {"429 then no text", {{429, "{}"}, {200, "{}"}}, false, "Gemini no devolvió traducción", 2},
      {"400 stops", {{400, error_answer("API key not valid. Please pass a valid API key.")}}, false,
       "Gemini 400 Bad Request (gemini-flash-latest): API key not valid. Please pass a valid API key.", 1},
      {"403 stops", {{403, error_answer("denied")}}, false, "Gemini 403 Forbidden (gemini-flash-latest): denied", 1},
      {"404 stops", {{404, error_answer("no model")}}, false, "Gemini 404 Not Found (gemini-flash-latest): no model", 1},
      {"500 stops", {{500, error_answer("oops")}}, false, "Gemini 500 Internal Server Error (gemini-flash-latest): oops", 1},
      {"no message", {{400, R"({"error":{"code":400}})"}}, false, "Gemini 400 Bad Request (gemini-flash-latest): error desconocido", 1},
      {"number message", {{400, R"({"error":{"message":7}})"}}, false, "Gemini 400 Bad Request (gemini-flash-latest): error desconocido", 1},
      {"array body", {{400, "[]"}}, false, "Gemini 400 Bad Request (gemini-flash-latest): error desconocido", 1},
      {"no phrase", {{599, "{}"}}, false, "Gemini 599 <unknown status code> (gemini-flash-latest): error desconocido", 1},
      {"no candidates then text", {{200, "{}"}, {200, text_answer("Hello")}}, true, "Hello", 2},
      {"blank then text", {{200, text_answer(" \n ")}, {200, text_answer("Hello")}}, true, "Hello", 2},
      {"no text twice", {{200, R"({"candidates":[]})"}, {200, R"({"candidates":[{"content":{"parts":[]}}]})"}}, false,
       "Gemini no devolvió traducción", 2},
      {"wrong kinds twice", {{200, R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})"}, {200, R"([1])"}}, false,
       "Gemini no devolvió traducción", 2},
      {"no text then 429", {{200, "{}"}, {429, error_answer("quota")}}, false,
       "Gemini 429 Too Many Requests (gemini-flash-lite-latest): quota", 2},
      {"no text then 503", {{200, text_answer("")}, {503, "{}"}}, false,
       "Gemini 503 Service Unavailable (gemini-flash-lite-latest): error desconocido", 2},
      {"no text then 400", {{200, "{}"}, {400, error_answer("bad")}}, false,
       "Gemini 400 Bad Request (gemini-flash-lite-latest): bad", 2},
      {"send failure first", {{0, "Couldn't connect to server"}}, false, "Error de red: Couldn't connect to server", 1},
      {"send failure second", {{429, "{}"}, {0, "Operation timed out"}}, false, "Error de red: Operation timed out", 2},
      {"html on 200", {{200, html}}, false, invalid, 1},
      {"html on 503", {{503, html}}, false, invalid, 1},
      {"html on second", {{429, "{}"}, {500, html}}, false, invalid, 2},
      {"number out of range", {{200, R"({"candidates":[],"n":-1e400})"}}, false,
       "Respuesta inválida: error decoding response body: number overflow parsing '-1e400'", 1},
      {"NUL byte after the value", {{200, text_answer("Hello") + std::string("\0", 1)}}, false,
       "Respuesta inválida: error decoding response body: NUL character at byte " +
           std::to_string(text_answer("Hello").size()),
       1},
      {"body broken off", {{-200, "transfer closed"}}, false, "Respuesta inválida: transfer closed", 1},
      {"error body broken off", {{-429, "transfer closed"}}, false, "Respuesta inválida: transfer closed", 1},
      {"NUL characters dropped", {{200, text_answer(std::string("He\0llo\0", 7))}}, true, "Hello", 1},
      {"only NUL and blanks", {{200, text_answer(std::string(" \0 ", 3))}, {200, text_answer("B")}}, true, "B", 2},
      // As in a parsed value, a member that occurs again replaces the earlier one.
      {"later text wins", {{200, R"({"candidates":[{"content":{"parts":[{"text":"A","text":"B"}]}}]})"}}, true, "B", 1},
      {"later candidates win", {{200, text_answer("A").substr(0, text_answer("A").size() - 1) + R"(,"candidates":5})"},
                                {200, text_answer("B")}}, true, "B", 2},
      {"later message wins", {{400, R"({"error":{"message":"a"},"error":{"code":1}})"}}, false,
       "Gemini 400 Bad Request (gemini-flash-latest): error desconocido", 1},
      {"only element 0 is read", {{200, R"({"candidates":[{},{"content":{"parts":[{"text":"A"}]}}]})"}, {200, "{}"}},
       false, "Gemini no devolvió traducción", 2},
      {"parts element 1 ignored", {{200, R"({"candidates":[{"content":{"parts":[{"x":1},{"text":"A"}]}}]})"}, {200, "{}"}},
       false, "Gemini no devolvió traducción", 2},
      {"text under other keys ignored", {{200, R"({"x":{"candidates":[{"content":{"parts":[{"text":"A"}]}}]},)"
                                                R"("candidates":[{"content":{"text":"B","parts":[{"text":"C"}]}}]})"}},
       true, "C", 1},
      {"deep nesting skipped", {{200, "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," +
                                          text_answer("A").substr(1)}},
       true, "A", 1},
  };
  // A fresh FakeHttp per case keeps queued answers, recorded requests and the client count from
  // leaking between cases.
  for (const auto& c : cases) {
    FakeHttp fake;
    // A status of 0 queues a send failure whose text is body. A negative status queues -status
    // with a body that breaks off while being read. A positive status queues a normal answer.
    for (const auto& a : c.answers) {
      if (a.status == 0)
        fake.fail(a.body);
      else if (a.status < 0)
        fake.answer_broken_body(-a.status, a.body);
      else
        fake.answer(a.status, a.body);
    }
    // The inputs stay fixed, so only the scripted answers decide each outcome.
    auto r = translate_gemini(fake, "key", "Inglés", "casual", "hola");
    ASSERT_EQ(r.ok(), c.ok) << c.label << ": " << (r ? *r : r.error());
    // Compares whichever the result holds, the translation or the error text, against c.text.
    EXPECT_EQ(r ? *r : r.error(), c.text) << c.label;
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), c.requests) << c.label;
    // Both attempts use the same single client: one client is created per call and reused for the
    // fallback.
    EXPECT_EQ(fake.clients_created(), 1) << c.label;
    EXPECT_EQ(sent[0].url, kFirst) << c.label;
    if (sent.size() == 2) {
      EXPECT_EQ(sent[1].url, kSecond) << c.label;
      // The fallback resends the identical body and headers; only the model in the address
      // changes.
      EXPECT_EQ(sent[1].body, sent[0].body) << c.label;
      EXPECT_EQ(sent[1].headers, sent[0].headers) << c.label;
    }
  }
}

}  // namespace
}  // namespace nim
