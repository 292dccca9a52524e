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
  for (const auto& [name, code] : kCodes)
    if (name == language_name) return code;
  return "es";
}

std::string join_segment_texts(const Json& segments) {
  std::string out;
  if (!segments.is_array()) return out;
  for (const Json& segment : segments) {
    if (segment.is_array() && !segment.empty() && segment[0].is_string())
      out += segment[0].get_ref<const std::string&>();
  }
  return out;
}

Result<std::string> translate_google(HttpClientFactory& http, std::string_view text,
                                     std::string_view language_name) {
  auto client = http.create();
  auto origin = service_origin_from_env(kTranslateUrlEnv, kGoogleTranslateOrigin, true);
  if (!origin) return err("Error de red: " + origin.error());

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
  auto response = client->send(request);
  if (!response) return err("Error de red: " + response.error());
  if (response->status < 200 || response->status > 299)
    return err("Google Translate " + status_text(response->status));

  auto value = parse_json_body(response->body);
  if (!value) return err("Respuesta inválida: " + value.error());
  const Json& answer = *value;
  if (!answer.is_array() || answer.empty() || !answer[0].is_array())
    return err("Respuesta inesperada de Google Translate");

  std::string joined = join_segment_texts(answer[0]);
  if (is_blank(joined)) return err("Google Translate no devolvió traducción");
  return joined;
}

}  // namespace nim
