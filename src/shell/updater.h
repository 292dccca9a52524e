#pragma once
// The updater: reads the update manifest, keeps the updates it found under numeric
// handles, downloads a package, verifies its minisign signature and hands it to the
// installer. The manifest format is described in docs/updates.md.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"
#include "config/app_config.h"
#include "shell/http.h"
#include "shell/minisign.h"

namespace nim {

// The manifest key of the platform this program was built for: "linux-x86_64",
// "windows-x86_64", "linux-aarch64", ...
std::string_view current_platform();

// Accepts only https addresses that `parse_address` accepts (a host, no user part).
Status check_https_url(std::string_view url);

// The manifest address: `configured`, or, when `override_origin` is given and not empty,
// its scheme, host and port replaced by that origin ("https://127.0.0.1:8443", no path).
// Both must be https, loopback or not.
Result<std::string> resolve_update_endpoint(std::string_view configured,
                                            std::optional<std::string_view> override_origin);

struct ManifestPackage {
  std::string url;
  minisign::Signature signature;
};

struct UpdateManifest {
  std::string version;
  SemVer version_parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;  // object; entries are read by manifest_package
};

// Failures are "Respuesta inválida: ..." texts.
Result<UpdateManifest> parse_manifest(std::string_view text);
Result<ManifestPackage> manifest_package(const UpdateManifest& manifest, std::string_view platform);

// What the page receives from a check: the handle and the texts it shows.
struct UpdateRecord {
  std::uint64_t id = 0;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};

// Puts a verified package in place. Only called with bytes whose signature verified.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual Status install(std::string_view package) = 0;
};

struct UpdaterOptions {
  std::string endpoint;  // the full manifest address
  SemVer current_version;
  minisign::PublicKey public_key;
  std::string platform = std::string(current_platform());
  std::size_t max_manifest_bytes = 1u << 20;     // 1 MiB
  std::size_t max_package_bytes = 200u << 20;    // 200 MiB
  long package_timeout_ms = 10 * 60 * 1000;      // a package may take longer than one request
};

// The options of the running program: the built-in endpoint (NIMBREL_UPDATE_URL may
// replace its origin, https only), the built-in version and the built-in public key.
Result<UpdaterOptions> updater_options_from_config(const AppConfig& config);

// Safe to call from any thread. check and install block on the network: run them off
// the main loop.
class Updater {
 public:
  Updater(HttpClientFactory& http, PackageInstaller& installer, UpdaterOptions options);

  // Nothing when the manifest offers no newer version than the running one.
  Result<std::optional<UpdateRecord>> check();
  // Downloads the package of a checked update, verifies it and installs it. A package
  // that does not verify is refused and the installer is not called.
  Status install(std::uint64_t id);

 private:
  struct Pending {
    std::string version;
    ManifestPackage package;
  };

  HttpClientFactory& http_;
  PackageInstaller& installer_;
  const UpdaterOptions options_;
  std::mutex mutex_;  // guards pending_ and next_id_
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_id_ = 1;
  std::mutex install_mutex_;  // one install at a time
};

}  // namespace nim
