/*
 * Builds the write flow's Gemini request and sends it, trying each model of GEMINI_MODELS in turn.
 * tone_description and gemini_prompt produce the instruction text, and gemini_request_body wraps
 * it in generateContent JSON. translate_gemini posts that same body to each model's path until one
 * returns non-blank text or a failure ends the attempt. Answers are read with read_gemini_answer,
 * which gives the text and any error.message.
 */
#include <array>
#include <utility>

#include "common/text.h"
#include "translator/translator.h"

namespace nim {

std::string_view tone_description(std::string_view tone) {
  // Keys are compared exactly, so an unknown or differently cased key such as "Formal" falls
  // through to the default.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTones = {{
      {"formal", "formal y educado"},
      {"profesional", "profesional, claro y cortés, apto para entorno laboral"},
      {"casual", "casual y natural, como un mensaje de chat entre amigos (Discord)"},
      {"gamer", "informal con jerga gamer natural en ese idioma"},
  }};
  for (const auto& [key, description] : kTones)
    if (key == tone) return description;
  return "neutro";
}

std::string gemini_prompt(std::string_view language_name, std::string_view tone_text,
                          std::string_view text) {
  // The language name appears twice: once as the target and once in the rule for text already in
  // that language. The captured text comes last, after a blank line.
  std::string p = "Traduce el siguiente mensaje a ";
  p += language_name;
  p += " con un registro ";
  p += tone_text;
  p += ". Responde SOLO con la traducción, sin comillas, sin explicaciones ni notas. Conserva emojis, "
       "menciones (@usuario), enlaces y saltos de línea tal cual. Si el mensaje ya está en ";
  p += language_name;
  p += ", reescríbelo solo si el tono lo requiere; si no, devuélvelo igual.";
  p += "\n\nMensaje:\n";
  p += text;
  return p;
}

std::string gemini_request_body(std::string_view prompt) {
  OrderedJson body;
  body["contents"] = OrderedJson::array({OrderedJson{
      {"parts", OrderedJson::array({OrderedJson{{"text", std::string(prompt)}}})},
  }});
  body["generationConfig"] = OrderedJson{
      {"temperature", 0.3},
      {"thinkingConfig", OrderedJson{{"thinkingBudget", 0}}},
  };
  // Invalid UTF-8 in the captured text becomes U+FFFD rather than failing the request.
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string gemini_model_path(std::string_view model) {
  return "/v1beta/models/" + std::string(model) + ":generateContent";
}

Result<std::string> translate_gemini(HttpClientFactory& http, std::string_view api_key,
                                     std::string_view language_name, std::string_view tone,
                                     std::string_view text) {
  // The key is trimmed before use, and a blank one fails before any request is built.
  const std::string_view key = trim_unicode_ws(api_key);
  if (key.empty()) return err("Falta la API key de Gemini (configúrala en Ajustes)");

  // The body is built once and reused for every model tried.
  const std::string body = gemini_request_body(gemini_prompt(language_name, tone_description(tone), text));
  auto client = http.create();
  // The override may use plain http to a loopback host.
  auto origin = service_origin_from_env(kGeminiUrlEnv, kGeminiOrigin, true);
  if (!origin) return network_error(origin.error());

  std::string last_failure;
  for (std::size_t i = 0; i < GEMINI_MODELS.size(); ++i) {
    const std::string_view model = GEMINI_MODELS[i];
    const bool more_models = i + 1 < GEMINI_MODELS.size();

    HttpRequest request;
    request.method = "POST";
    request.url = *origin + gemini_model_path(model);
    request.headers = {{"x-goog-api-key", std::string(key)}, {"content-type", "application/json"}};
    request.body = body;
    request.max_body_bytes = kMaxAnswerBytes;

    auto response = client->send(request);
    // A transport failure ends the attempt at once, and no further model is tried.
    if (!response) return network_error(response.error());
    if (response->body_error) return invalid_answer(*response->body_error);
    // The body is parsed before the status is checked, so that an error status can report
    // error.message; a body that is not JSON fails even then.
    auto answer = read_gemini_answer(response->body);
    if (!answer) return invalid_answer(answer.error());

    const int status = response->status;
    if (status < 200 || status > 299) {
      const std::string msg = answer->error_message.value_or("error desconocido");
      last_failure = "Gemini " + status_text(status) + " (" + std::string(model) + "): " + msg;
      // Only 429 and 503 move on, and only while a model remains: a 503 from the last model
      // returns its message.
      if ((status == 429 || status == 503) && more_models) continue;
      return err(last_failure);
    }

    // A success without text, or with text that is blank after NUL removal and trimming, records a
    // failure and tries the next model.
    if (answer->text) {
      const std::string text = without_nul(std::move(*answer->text));
      const std::string_view trimmed = trim_unicode_ws(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    last_failure = "Gemini no devolvió traducción";
  }
  // Reached only after the last model answered 2xx without usable text, so last_failure holds the
  // no-translation message here.
  return err(last_failure);
}

}  // namespace nim
