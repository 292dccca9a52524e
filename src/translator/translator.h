#pragma once
// The requests to the two translation services: the free Google Translate web endpoint
// (read flow) and Gemini's generateContent (write flow).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"
#include "shell/http.h"

namespace nim {

// Service origins; the environment variables replace scheme, host and port (plain http only
// to loopback hosts).
inline constexpr std::string_view kGoogleTranslateOrigin = "https://translate.googleapis.com";
inline constexpr std::string_view kGeminiOrigin = "https://generativelanguage.googleapis.com";
inline constexpr const char* kTranslateUrlEnv = "NIMBREL_TRANSLATE_URL";
inline constexpr const char* kGeminiUrlEnv = "NIMBREL_GEMINI_URL";

inline constexpr std::string_view kGoogleTranslatePath = "/translate_a/single";

// The longest answer body either service may send: far above the answer for a selection of
// 1 MiB even when the service escapes every character of it (6 bytes each) and sends the
// original back beside the translation. A longer body is not read on.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "503 Service Unavailable".
std::string status_text(int status);

// --- Google Translate ---

// The endpoint's language code for a stored language name; "es" for any other text.
std::string_view lang_code(std::string_view language_name);

// An answer body as the read flow reads it, in one pass that keeps only this: whether it
// is an array whose element 0 is an array, and the joined segment texts of that element
// (each segment that is an array with a string as its element 0 gives that string, in
// order, nothing between them). A failure: the body is no JSON (the reader's description).
struct GoogleAnswer {
  bool shape_ok = false;
  std::string segment_texts;
};
Result<GoogleAnswer> read_google_answer(std::string_view body);

// The translation of `text` into the language called `language_name`, as the endpoint gives
// it (white space around it kept, NUL characters dropped), or a failure message.
Result<std::string> translate_google(HttpClientFactory& http, std::string_view text,
                                     std::string_view language_name);

// --- Gemini ---

inline constexpr std::array<std::string_view, 2> GEMINI_MODELS = {"gemini-flash-latest",
                                                                  "gemini-flash-lite-latest"};

// The register description for a tone key; "neutro" for any key without one.
std::string_view tone_description(std::string_view tone);

// The instruction sent to the model: target language, register, then the text as captured.
std::string gemini_prompt(std::string_view language_name, std::string_view tone_text,
                          std::string_view text);
// The request body: the prompt and the generation settings, compact JSON, UTF-8 kept raw.
std::string gemini_request_body(std::string_view prompt);
// "/v1beta/models/<model>:generateContent".
std::string gemini_model_path(std::string_view model);

// An answer body as the write flow reads it, in one pass that keeps only this:
// candidates[0].content.parts[0].text and error.message, each when it is a string. A
// failure: the body is no JSON (the reader's description).
struct GeminiAnswer {
  std::optional<std::string> text;
  std::optional<std::string> error_message;
};
Result<GeminiAnswer> read_gemini_answer(std::string_view body);

// The text rewritten into `language_name` with the register of `tone`, NUL characters
// dropped and trimmed, or a failure message. Tries GEMINI_MODELS in order, moving on after 429, 503 or an answer
// without text.
Result<std::string> translate_gemini(HttpClientFactory& http, std::string_view api_key,
                                     std::string_view language_name, std::string_view tone,
                                     std::string_view text);

}  // namespace nim
