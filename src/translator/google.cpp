/*
 * Serves the read flow. It maps a stored language name to the endpoint's code and sends a GET to
 * the Google Translate endpoint with the source language left to auto detection. The result is the
 * joined segment texts that read_google_answer extracts.
 */
#include <array>
#include <utility>

#include "common/text.h"
#include "translator/translator.h"

namespace nim {

std::string_view lang_code(std::string_view language_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCodes = {{
      {"Inglés", "en"},
      {"Francés", "fr"},
      {"Alemán", "de"},
      {"Portugués", "pt"},
      {"Italiano", "it"},
      {"Japonés", "ja"},
      {"Coreano", "ko"},
      {"Chino simplificado", "zh-CN"},
      {"Ruso", "ru"},
      {"Español", "es"},
  }};
  // Names are compared exactly, accents included; "Ingles" without its accent gets "es".
  for (const auto& [name, code] : kCodes)
    if (name == language_name) return code;
  return "es";
}

Result<std::string> translate_google(HttpClientFactory& http, std::string_view text,
                                     std::string_view language_name) {
  auto client = http.create();
  auto origin = service_origin_from_env(kTranslateUrlEnv, kGoogleTranslateOrigin, true);
  if (!origin) return network_error(origin.error());

  HttpRequest request;
  request.method = "GET";
  request.url = *origin + std::string(kGoogleTranslatePath);
  request.query = {
      {"client", "gtx"},
      {"sl", "auto"},
      {"tl", std::string(lang_code(language_name))},
      {"dt", "t"},
      {"q", std::string(text)},
  };
  request.max_body_bytes = kMaxAnswerBytes;
  // With skip_error_body set, the status is checked before body_error, so an error status is
  // reported by its code alone.
  request.skip_error_body = true;
  auto response = client->send(request);
  if (!response) return network_error(response.error());
  if (response->status < 200 || response->status > 299)
    return err("Google Translate " + status_text(response->status));
  if (response->body_error) return invalid_answer(*response->body_error);

  auto answer = read_google_answer(response->body);
  if (!answer) return invalid_answer(answer.error());
  // A body that is valid JSON but is not an array whose element 0 is an array fails here.
  if (!answer->shape_ok) return err("Respuesta inesperada de Google Translate");

  std::string joined = without_nul(std::move(answer->segment_texts));
  // Whitespace around the translation is kept; only an entirely blank result fails.
  if (is_blank(joined)) return err("Google Translate no devolvió traducción");
  return joined;
}

}  // namespace nim
