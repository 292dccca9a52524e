// The write flow's answer reader, on the body as the service may send it, under a success
// status and under an error status. The stream reader must agree with a reading of the
// parsed value (later members replacing earlier ones), and the request's result is one
// of its own texts, never an escaped exception.
#include <optional>
#include <string>

#include "support/fake_http.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "translator/translator.h"

using namespace nim;

namespace {

const Json* member(const Json* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
const Json* first(const Json* v) {
  if (v == nullptr || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}
std::optional<std::string> text_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  Result<GeminiAnswer> read = read_gemini_answer(body);
  if (body.find('\0') == std::string_view::npos) {
    const Json value = Json::parse(body, nullptr, false);
    NIM_FUZZ_CHECK(read.ok() != value.is_discarded());
    if (read) {
      NIM_FUZZ_CHECK(read->text == text_of(member(first(member(member(first(member(&value, "candidates")), "content"), "parts")), "text")));
      NIM_FUZZ_CHECK(read->error_message == text_of(member(member(&value, "error"), "message")));
    }
  } else {
    NIM_FUZZ_CHECK(!read.ok());
  }

  for (const int status : {200, 400}) {
    FakeHttp http;
    http.answer(status, std::string(body));
    http.answer(status, std::string(body));
    Result<std::string> rewritten = translate_gemini(http, "key", "Inglés", "casual", "hola");
    NIM_FUZZ_CHECK(http.requests().size() <= 2);
    if (rewritten) {
      NIM_FUZZ_CHECK(status == 200 && read.ok() && read->text);
      NIM_FUZZ_CHECK(rewritten->find('\0') == std::string::npos && !rewritten->empty());
      NIM_FUZZ_CHECK(trim_unicode_ws(*rewritten) == *rewritten);
    } else {
      const std::string& m = rewritten.error();
      NIM_FUZZ_CHECK(m.starts_with("Respuesta inválida: error decoding response body: ") ||
                     m.starts_with("Gemini 400 Bad Request (gemini-flash-latest): ") ||
                     m == "Gemini no devolvió traducción");
    }
  }
  return 0;
}
