// The minisign readers: public key and signature files, as text and as the Base64 that the
// configuration and the manifest carry. Whatever parses keeps its form, and no signature
// read from outside verifies against the built-in key without its secret half.
#include <string>

#include "config/app_config.h"
#include "fuzz_support.h"
#include "shell/minisign.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey builtin = minisign::parse_public_key_base64(app_config().updater.pubkey).value();
  const std::string_view text = fuzz::as_text(data, size);

  for (const bool base64 : {false, true}) {
    Result<minisign::PublicKey> key = base64 ? minisign::parse_public_key_base64(text) : minisign::parse_public_key(text);
    if (key) NIM_FUZZ_CHECK(minisign::key_id_text(key->key_id).size() == 16);
    Result<minisign::Signature> signature = base64 ? minisign::parse_signature_base64(text) : minisign::parse_signature(text);
    if (!signature) continue;
    NIM_FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
    NIM_FUZZ_CHECK(!minisign::verify(builtin, *signature, text).ok());
    if (key) (void)minisign::verify(*key, *signature, "fuzz");
  }
  return 0;
}
