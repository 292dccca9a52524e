// The read flow's answer reader, on the body as the service may send it. The stream reader
// must agree with a reading of the parsed value (what the program did before it stopped
// building whole answers), and the flow's result is one of its own texts, never an
// escaped exception.
#include <string>

#include "support/fake_http.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "translator/translator.h"

using namespace nim;

namespace {

// The answer read from its parsed value.
GoogleAnswer from_value(const Json& v) {
  GoogleAnswer a;
  a.shape_ok = v.is_array() && !v.empty() && v[0].is_array();
  if (!a.shape_ok) return a;
  for (const Json& segment : v[0])
    if (segment.is_array() && !segment.empty() && segment[0].is_string())
      a.segment_texts += segment[0].get_ref<const std::string&>();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  Result<GoogleAnswer> read = read_google_answer(body);
  if (body.find('\0') == std::string_view::npos) {
    const Json value = Json::parse(body, nullptr, false);
    NIM_FUZZ_CHECK(read.ok() != value.is_discarded());
    if (read) {
      const GoogleAnswer expected = from_value(value);
      NIM_FUZZ_CHECK(read->shape_ok == expected.shape_ok);
      NIM_FUZZ_CHECK(read->segment_texts == expected.segment_texts);
    }
  } else {
    NIM_FUZZ_CHECK(!read.ok());
  }

  FakeHttp http;
  http.answer(200, std::string(body));
  Result<std::string> translated = translate_google(http, "hola", "Inglés");
  if (translated) {
    NIM_FUZZ_CHECK(read.ok() && read->shape_ok);
    NIM_FUZZ_CHECK(translated->find('\0') == std::string::npos && !is_blank(*translated));
  } else {
    const std::string& m = translated.error();
    NIM_FUZZ_CHECK(m.starts_with("Respuesta inválida: error decoding response body: ") ||
                   m == "Respuesta inesperada de Google Translate" || m == "Google Translate no devolvió traducción");
  }
  return 0;
}
