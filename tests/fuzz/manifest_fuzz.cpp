// The update manifest reader: any text is refused with an invalid-answer text, or gives a
// manifest whose version is semantic and whose packages are https addresses with a
// readable signature.
#include <string>

#include "config/app_config.h"
#include "fuzz_support.h"
#include "shell/updater.h"

using namespace nim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<UpdateManifest> manifest = parse_manifest(fuzz::as_text(data, size));
  if (!manifest) {
    NIM_FUZZ_CHECK(manifest.error().rfind("Respuesta inválida: ", 0) == 0);
    return 0;
  }
  SemVer again;
  NIM_FUZZ_CHECK(parse_semver(manifest->version, again));
  (void)compare_semver(manifest->version_parsed, app_config().version_parsed);
  NIM_FUZZ_CHECK(manifest->platforms.is_object());
  for (const auto& [platform, entry] : manifest->platforms.items()) {
    (void)entry;
    Result<ManifestPackage> package = manifest_package(*manifest, platform);
    if (package) NIM_FUZZ_CHECK(check_https_url(package->url).ok());
    else NIM_FUZZ_CHECK(package.error().rfind("Respuesta inválida: ", 0) == 0);
  }
  return 0;
}
