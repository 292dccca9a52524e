#pragma once
// minisign public keys and signatures, verified with libsodium (Ed25519, BLAKE2b-512).
//
// Public key file: an "untrusted comment: " line, then Base64 of "Ed" + 8-byte key id +
// 32-byte Ed25519 key. Signature file: an "untrusted comment: " line, Base64 of "Ed"
// (the file itself signed) or "ED" (its BLAKE2b-512 hash signed) + key id + 64-byte
// signature, a "trusted comment: " line, and Base64 of the 64-byte global signature over
// signature || trusted comment text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nim::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  bool operator==(const Signature&) const = default;
};

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// A public key file's text, or its key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The form the configuration holds: Base64 of the public key file's text.
Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file);

// A signature file's text.
Result<Signature> parse_signature(std::string_view text);
// Base64 of a signature file's text (the form an update manifest carries).
Result<Signature> parse_signature_base64(std::string_view base64_of_file);

// Verifies `data` against the signature with the key: key id, the signature in its form,
// then the global signature over the trusted comment. Any mismatch is a failure.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace nim::minisign
