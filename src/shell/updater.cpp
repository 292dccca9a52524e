/*
 * Turns the app configuration into updater options, fetches and validates the update manifest, and
 * installs signed packages. check fetches the manifest from options_.endpoint, parses it with
 * parse_manifest, compares its version with the running one and picks this platform's entry with
 * manifest_package. A newer update is stored in pending_ under a numeric handle. install takes
 * such a handle, downloads the stored package address and verifies the bytes against the stored
 * minisign signature with the configured public key; only then are they passed to the installer.
 * check must run before install, because install only knows handles that check created.
 */
#include "shell/updater.h"

#include <cstdlib>
#include <utility>

namespace nim {
namespace {

// Absent and JSON null both give an empty optional; any other non-string value fails, e.g.
// "notes": 5 gives an error naming `notes`.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_answer(std::string("`") + key + "`: " + invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// The OS and architecture parts are fixed at compile time and joined once into a function-local
// static, so the returned view stays valid for the program's life; an Apple arm64 build gives
// "darwin-aarch64".
std::string_view current_platform() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string key = std::string(os) + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  static const std::string key = std::string(os) + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  static const std::string key = std::string(os) + "-i686";
#else
  static const std::string key = std::string(os) + "-unknown";
#endif
  return key;
}

// Fails in two ways: text that parse_address rejects (its reason is appended), and a parsed
// address whose scheme is not exactly "https".
Status check_https_url(std::string_view url) {
  auto parsed = parse_address(url);
  if (!parsed) return err("Dirección inválida: " + quote_for_message(url) + ": " + parsed.error());
  if (parsed->scheme != "https") return err("Dirección no segura: " + quote_for_message(url) + " (se exige https)");
  return ok();
}

Result<std::string> resolve_update_endpoint(std::string_view configured,
                                            std::optional<std::string_view> override_origin) {
  // The configured address is checked even when an override will replace its origin, so a bad
  // built-in endpoint fails either way.
  if (auto s = check_https_url(configured); !s) return std::move(s).take_error();
  // Parsed again only to get its rest; check_https_url accepted this same text just above.
  const ParsedAddress parts = parse_address(configured).value();
  if (!override_origin) return std::string(configured);
  // The configured address's own origin is only the fallback of an empty override.
  const std::string own_origin = std::string(configured.substr(0, configured.size() - parts.rest.size()));
  // Loopback http is disallowed here, so an override must be https even for a loopback host.
  auto origin = resolve_service_origin(std::string(*override_origin), own_origin, /*allow_loopback_http=*/false);
  if (!origin) return err("NIMBREL_UPDATE_URL: " + origin.error());
  // parts.rest is appended unchanged to the resolved origin.
  return *origin + parts.rest;
}

Result<UpdateManifest> parse_manifest(std::string_view text) {
  // Parsing without exceptions yields a discarded value on malformed text, which the next line
  // tests.
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return invalid_answer("el manifiesto no es JSON");
  if (!doc.is_object()) return invalid_answer("manifiesto: " + invalid_type(doc, "a map"));

  UpdateManifest m;
  const auto version = doc.find("version");
  if (version == doc.end()) return invalid_answer("falta `version`");
  if (!version->is_string()) return invalid_answer("`version`: " + invalid_type(*version, "a string"));
  m.version = version->get<std::string>();
  // The raw version text is kept beside its parsed form for the record shown to the page.
  if (!parse_semver(m.version, m.version_parsed))
    return invalid_answer("`version` no es una versión semántica: " + quote_for_message(m.version));

  auto notes = optional_text(doc, "notes");
  if (!notes) return std::move(notes).take_error();
  m.notes = std::move(*notes);
  auto date = optional_text(doc, "pub_date");
  if (!date) return std::move(date).take_error();
  m.pub_date = std::move(*date);

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return invalid_answer("falta `platforms`");
  if (!platforms->is_object()) return invalid_answer("`platforms`: " + invalid_type(*platforms, "a map"));
  // The platform map is stored unread. Its entries are validated only by manifest_package, one
  // platform at a time, so a malformed entry for another platform does not reject the manifest.
  m.platforms = *platforms;
  return m;
}

Result<ManifestPackage> manifest_package(const UpdateManifest& manifest, std::string_view platform) {
  const auto entry = manifest.platforms.find(std::string(platform));
  if (entry == manifest.platforms.end())
    return invalid_answer("el manifiesto no ofrece la plataforma " + std::string(platform));
  // Prefix for errors naming the entry, e.g. `platforms.linux-x86_64`.url: falta when url is
  // missing.
  const std::string where = "`platforms." + std::string(platform) + "`";
  if (!entry->is_object()) return invalid_answer(where + ": " + invalid_type(*entry, "a map"));
  const auto url = entry->find("url");
  if (url == entry->end() || !url->is_string())
    return invalid_answer(where + ".url: " + (url == entry->end() ? std::string("falta") : invalid_type(*url, "a string")));
  const auto sig = entry->find("signature");
  if (sig == entry->end() || !sig->is_string())
    return invalid_answer(where + ".signature: " +
                          (sig == entry->end() ? std::string("falta") : invalid_type(*sig, "a string")));

  ManifestPackage out;
  out.url = url->get<std::string>();
  // The package address must be https, like the manifest's.
  if (auto s = check_https_url(out.url); !s) return invalid_answer(s.error());
  // The signature text is decoded from base64 here, so pending entries hold only parsed
  // signatures.
  auto signature = minisign::parse_signature_base64(sig->get_ref<const std::string&>());
  if (!signature) return invalid_answer(signature.error());
  out.signature = std::move(*signature);
  return out;
}

Result<UpdaterOptions> updater_options_from_config(const AppConfig& config) {
  if (config.updater.endpoints.empty()) return err("No hay dirección de actualizaciones");
  std::optional<std::string_view> override_origin;
  // An unset or empty variable leaves the configured origin in place.
  if (const char* env = std::getenv("NIMBREL_UPDATE_URL"); env && *env) override_origin = env;
  // Only the first configured endpoint is used.
  auto endpoint = resolve_update_endpoint(config.updater.endpoints.front(), override_origin);
  if (!endpoint) return std::move(endpoint).take_error();
  auto key = minisign::parse_public_key_base64(config.updater.pubkey);
  if (!key) return std::move(key).take_error();
  UpdaterOptions o;
  o.endpoint = std::move(*endpoint);
  // platform and the size and time limits keep their UpdaterOptions defaults.
  o.current_version = config.version_parsed;
  o.public_key = *key;
  return o;
}

// The factory and the installer are held by reference and must outlive the Updater.
Updater::Updater(HttpClientFactory& http, PackageInstaller& installer, UpdaterOptions options)
    : http_(http), installer_(installer), options_(std::move(options)) {}

Result<std::optional<UpdateRecord>> Updater::check() {
  HttpRequest request;
  request.url = options_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.max_body_bytes = options_.max_manifest_bytes;
  // Each check gets a fresh client from the factory; the manifest body is capped at
  // max_manifest_bytes.
  auto response = http_.create()->send(request);
  if (!response) return network_error(response.error());
  // A body read failure is reported before the status is looked at.
  if (response->body_error) return invalid_answer(*response->body_error);
  // 204 lets a server say "nothing new" without a manifest.
  if (response->status == 204) return std::optional<UpdateRecord>();
  if (response->status != 200) return invalid_answer("estado HTTP " + std::to_string(response->status));

  auto manifest = parse_manifest(response->body);
  if (!manifest) return std::move(manifest).take_error();
  // Equal or older versions give nothing, e.g. running 1.4.0 against a manifest at 1.4.0. This
  // runs before the platform lookup, so a missing platform is an error only when the manifest is
  // newer.
  if (compare_semver(manifest->version_parsed, options_.current_version) <= 0) return std::optional<UpdateRecord>();
  auto package = manifest_package(*manifest, options_.platform);
  if (!package) return std::move(package).take_error();

  UpdateRecord record;
  record.version = manifest->version;
  record.date = manifest->pub_date;
  record.body = manifest->notes;

  std::lock_guard lock(mutex_);
  // Repeated checks that find the same update keep one handle.
  for (const auto& [id, p] : pending_) {
    if (p.version == record.version && p.package.url == package->url &&
        p.package.signature == package->signature) {
      record.id = id;
      return std::optional<UpdateRecord>(std::move(record));
    }
  }
  // Handles count up from 1 under mutex_.
  record.id = next_id_++;
  pending_.emplace(record.id, Pending{record.version, std::move(*package)});
  return std::optional<UpdateRecord>(std::move(record));
}

Status Updater::install(std::uint64_t id) {
  // Held for the whole download, verification and installation, so a second install waits for the
  // first to finish.
  std::unique_lock install_lock(install_mutex_);
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return err("Actualización desconocida: " + std::to_string(id));
    // The entry is copied out and mutex_ released before the network work, so checks are not
    // blocked by a long download; the entry stays in pending_ afterwards.
    pending = it->second;
  }

  HttpRequest request;
  request.url = pending.package.url;
  request.max_body_bytes = options_.max_package_bytes;
  request.total_timeout_ms = options_.package_timeout_ms;
  auto response = http_.create()->send(request);
  if (!response) return network_error(response.error());
  if (response->body_error) return invalid_answer(*response->body_error);
  if (response->status != 200) return invalid_answer("estado HTTP " + std::to_string(response->status));
  // The size limit is enforced on the received bytes here, in addition to being passed to the
  // request.
  if (response->body.size() > options_.max_package_bytes) return invalid_answer("el paquete es demasiado grande");

  // A failed verification is returned as it is, and the installer is not reached.
  if (auto verified = minisign::verify(options_.public_key, pending.package.signature, response->body); !verified)
    return verified;
  return installer_.install(response->body);
}

}  // namespace nim
