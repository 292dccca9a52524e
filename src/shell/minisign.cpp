/*
 * Parses minisign public key and signature files and verifies data with libsodium. Both parsers
 * split the text into lines, Base64-decode the fixed-length payloads and check the two-letter
 * algorithm tag before copying the key id and bytes into fixed arrays. The *_base64 variants first
 * decode an outer Base64 layer that holds the whole file. verify takes a parsed key and signature:
 * it starts libsodium once, compares the key ids, checks the main signature over the data or its
 * BLAKE2b-512 hash, then checks the global signature over the signature bytes followed by the
 * trusted comment.
 */
#include "shell/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

#include "common/text.h"

namespace nim::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // The buffer is sized for the largest possible output plus slack, and len gives the real size: 8
  // characters give a 9-byte buffer of which at most 6 bytes are used. Decoding fails unless end
  // reaches the last character, so trailing text or whitespace is refused.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Because the loop stops once text is empty, a final line end yields no empty last line:
    // "a\nb\n" gives two lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ensure_sodium() {
  // The function-local static runs sodium_init once, with thread-safe initialisation under C++
  // rules, and every later call reuses its result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // The bytes are read last to first, so the stored id {01,02,...,08} prints as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) append_hex(out, *it);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  std::string_view key_line;
  // A single line is taken as the bare key line. Otherwise the first line must be the untrusted
  // comment, the second holds the key, and any later lines are ignored.
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() >= 2 && starts_with(lines[0], kUntrusted)) {
    key_line = lines[1];
  } else {
    return err("Clave pública inválida: formato desconocido");
  }
  const auto bytes = decode_base64(key_line);
  // 2 + 8 + 32 = 42 bytes: the tag, the key id and the Ed25519 key.
  if (!bytes || bytes->size() != 2 + 8 + 32) return err("Clave pública inválida: longitud incorrecta");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return err("Clave pública inválida: algoritmo desconocido");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file) {
  const auto file = decode_base64(base64_of_file);
  if (!file) return err("Clave pública inválida: no es Base64");
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return err("Firma inválida: formato desconocido");
  // Lines past the fourth must be empty, which lets a file end with blank lines but not with extra
  // content.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return err("Firma inválida: formato desconocido");
  const auto sig = decode_base64(lines[1]);
  if (!sig || sig->size() != 2 + 8 + 64) return err("Firma inválida: longitud incorrecta");
  Signature out;
  // "Ed" signs the data itself and "ED" its hash; any other tag is refused.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') out.prehashed = true;
  else return err("Firma inválida: algoritmo desconocido");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The trusted comment is kept exactly as written after its prefix, trailing spaces included,
  // because the global signature covers those bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return err("Firma inválida: firma global incorrecta");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<Signature> parse_signature_base64(std::string_view base64_of_file) {
  const auto file = decode_base64(base64_of_file);
  if (!file) return err("Firma inválida: no es Base64");
  return parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!ensure_sodium()) return err("No se pudo iniciar libsodium");
  // The key ids are compared before any cryptography, so a signature made with another key fails
  // with both ids in the message rather than as a bad signature.
  if (signature.key_id != key.key_id)
    return err("Firma de otra clave: " + key_id_text(signature.key_id) + ", se esperaba " +
               key_id_text(key.key_id));

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature.prehashed) {
    // The prehashed form signs the full 64-byte unkeyed BLAKE2b hash of the data, not the data
    // itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return err("La firma del paquete no es válida");

  // The global message is the 64 raw signature bytes followed directly by the trusted comment
  // text, with nothing between them.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return err("La firma del comentario de confianza no es válida");
  return ok();
}

}  // namespace nim::minisign
