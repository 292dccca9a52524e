/*
 * Tests the update path: semantic version parsing and ordering, update addresses and their origin
 * override, manifest parsing, and an Updater that offers a newer version under a numeric id. The
 * Updater installs a package only after its minisign signature verifies against the configured
 * public key. It talks to a FakeHttp with scripted answers and to a RecordingInstaller: each
 * check() consumes the manifest answer, and install() consumes the package download before handing
 * the bytes to the installer. The host-service wrappers are checked for the JSON they return. A
 * temporary directory with two signing keys is created once and shared by all UpdaterTest cases.
 */
#include "shell/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <memory>
#include <optional>

#include "shell/host_services.h"
#include "support/fake_http.h"
#include "support/minisign_tool.h"

namespace nim {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------- versions

SemVer v(std::string_view text) {
  // Parses the text and marks the test failed if parsing fails, but still returns out so the
  // caller's comparison can run.
  SemVer out;
  EXPECT_TRUE(parse_semver(text, out)) << text;
  return out;
}

// Each pair is compared both ways and reduced to a sign with (x > 0) - (x < 0), since only the
// sign of compare_semver is checked. Numeric identifiers compare by value (beta.2 < beta.11),
// numeric identifiers come before alphanumeric ones (alpha.1 < alpha.beta), and a shorter
// pre-release that is a prefix of a longer one comes first (alpha < alpha.1).
TEST(VersionComparison, FollowsSemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"2.1.0", "2.1.0", 0},
      {"2.1.0", "2.1.1", -1},
      {"2.2.0", "2.1.9", 1},
      {"3.0.0", "2.99.99", 1},
      {"10.0.0", "9.0.0", 1},          // numeric, not text order
      {"2.1.10", "2.1.9", 1},
      {"2.1.0+build.5", "2.1.0", 0},    // build metadata ignored
      {"2.1.0-beta", "2.1.0", -1},      // a pre-release comes before its release
      {"2.2.0-beta", "2.1.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    const int ab = compare_semver(v(c.a), v(c.b));
    const int ba = compare_semver(v(c.b), v(c.a));
    EXPECT_EQ((ab > 0) - (ab < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ((ba > 0) - (ba < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

// Each text is refused for one of these reasons: a missing part, a v prefix, a leading zero in a
// core part or a numeric pre-release part, a fourth part, an empty pre-release or build, a
// surrounding space, an empty part, or a sign.
TEST(VersionComparison, NonSemanticTextsAreRejected) {
  for (const char* text : {"", "2.1", "2", "v2.1.0", "02.1.0", "2.1.0.0", "2.1.0-", "2.1.0-01", "2.1.0+", "a.b.c",
                           "2.1.0 ", " 2.1.0", "2..0", "-1.0.0"}) {
    SemVer out;
    EXPECT_FALSE(parse_semver(text, out)) << text;
  }
}

// ---------------------------------------------------------------- addresses

TEST(UpdateAddresses, OnlyHttpsWithAHost) {
  // Only https is accepted, with its scheme in any case, a host, an optional port and bracketed
  // IPv6 allowed. Plain http, other schemes, an empty host, user info, a non-numeric port, a
  // space, a scheme-relative address or an unclosed bracket are refused.
  for (const char* url : {"https://updates.nimbrel.app/nimbrel/latest.json", "https://127.0.0.1:8443/p",
                          "HTTPS://host/x", "https://[::1]:9000/pkg"})
    EXPECT_TRUE(check_https_url(url)) << url;
  for (const char* url : {"http://updates.nimbrel.app/nimbrel/latest.json", "ftp://host/x", "file:///etc/passwd",
                          "https:///path", "https://user@host/x", "https://host:port/x", "https://ho st/x",
                          "//host/x", "https://[::1/x", ""})
    EXPECT_FALSE(check_https_url(url)) << url;
}

// With no override the configured address is returned unchanged. An override keeps the configured
// path and replaces scheme, host and port, and it must be a bare https origin.
TEST(UpdateAddresses, OverrideReplacesOnlyTheOrigin) {
  const std::string configured = "https://updates.nimbrel.app/nimbrel/latest.json";
  EXPECT_EQ(resolve_update_endpoint(configured, std::nullopt).value(), configured);
  struct Case {
    const char* origin;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/nimbrel/latest.json"},
      {"https://localhost:9/", "https://localhost:9/nimbrel/latest.json"},
      {"https://[::1]:4443", "https://[::1]:4443/nimbrel/latest.json"},
      {"http://127.0.0.1:8443", nullptr},  // never plain http, not even on loopback
      {"https://127.0.0.1:8443/other/path", nullptr},
      {"127.0.0.1:8443", nullptr},
      {"https://user@127.0.0.1:8443", nullptr},
      {"", "https://updates.nimbrel.app/nimbrel/latest.json"},  // an empty variable counts as unset
  };
  for (const auto& c : cases) {
    auto r = resolve_update_endpoint(configured, std::string_view(c.origin));
    if (c.expected) {
      ASSERT_TRUE(r) << c.origin << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_FALSE(r) << c.origin;
    }
  }
}

// Sets or unsets a variable and, when the scope ends, restores the earlier value or unsets the
// variable if it had none. The old value is copied because a later setenv may invalidate the
// pointer getenv returned.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each block has its own ScopedEnv, so the variable is restored before the next block runs. With
// no override the built-in https endpoint and key are used, an https override only moves the
// origin, and an http override makes the options fail.
TEST(UpdateAddresses, ProgramOptionsUseTheBuiltInSettings) {
  {
    ScopedEnv env("NIMBREL_UPDATE_URL", nullptr);
    auto o = updater_options_from_config(app_config());
    ASSERT_TRUE(o) << o.error();
    EXPECT_THAT(o->endpoint, ::testing::EndsWith("/nimbrel/latest.json"));
    EXPECT_TRUE(check_https_url(o->endpoint));
    EXPECT_EQ(minisign::key_id_text(o->public_key.key_id), "8BF3DDB996841447");
    EXPECT_EQ(compare_semver(o->current_version, v("2.1.0")), 0);
  }
  {
    ScopedEnv env("NIMBREL_UPDATE_URL", "https://127.0.0.1:8443");
    auto o = updater_options_from_config(app_config());
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->endpoint, "https://127.0.0.1:8443/nimbrel/latest.json");
    EXPECT_EQ(minisign::key_id_text(o->public_key.key_id), "8BF3DDB996841447");
  }
  {
    ScopedEnv env("NIMBREL_UPDATE_URL", "http://127.0.0.1:8443");
    EXPECT_FALSE(updater_options_from_config(app_config()));
  }
}

// ---------------------------------------------------------------- manifest

using test::to_base64;

// A structurally valid signature file (it verifies nothing).
std::string dummy_signature_b64() {
  // Base64 of a file in minisign's layout: an untrusted comment line, then Base64 of the "ED" tag
  // plus 72 bytes for key id and signature, a trusted comment line, and Base64 of a 64-byte global
  // signature. ReadsAGoodManifest shows the "ED" tag is read as prehashed.
  return to_base64("untrusted comment: x\n" + to_base64("ED" + std::string(72, 'k')) + "\ntrusted comment: t\n" +
                   to_base64(std::string(64, 'g')) + "\n");
}

// A manifest with two platform entries; callers vary the version and the linux package address.
Json manifest_json(std::string version, std::string url = "https://127.0.0.1/pkg") {
  return Json{{"version", std::move(version)},
              {"notes", "Mejoras"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", url}, {"signature", dummy_signature_b64()}}},
                {"windows-x86_64", {{"url", "https://127.0.0.1/setup.exe"}, {"signature", dummy_signature_b64()}}}}}};
}

// Optional fields: a missing notes and a null pub_date both read as empty optionals.
TEST(Manifest, ReadsAGoodManifest) {
  auto m = parse_manifest(manifest_json("2.2.0").dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "2.2.0");
  EXPECT_EQ(m->notes, "Mejoras");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  auto p = manifest_package(*m, "linux-x86_64");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->url, "https://127.0.0.1/pkg");
  EXPECT_TRUE(p->signature.prehashed);

  Json minimal = manifest_json("2.2.0");
  minimal.erase("notes");
  minimal["pub_date"] = nullptr;
  m = parse_manifest(minimal.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
}

// Each failure starts with "Respuesta inválida: " and names the offending field, or quotes the
// version text that is not a full semantic version.
TEST(Manifest, BadManifestsFail) {
  auto with = [](const std::function<void(Json&)>& edit) {
    Json j = manifest_json("2.2.0");
    edit(j);
    return j.dump();
  };
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\": \"2.2.0\",", "no es JSON"},
      {"", "no es JSON"},
      {"[1,2]", "a map"},
      {with([](Json& j) { j.erase("version"); }), "version"},
      {with([](Json& j) { j["version"] = 220; }), "version"},
      {with([](Json& j) { j["version"] = "2.2"; }), "2.2"},
      {with([](Json& j) { j["version"] = "v2.2.0"; }), "v2.2.0"},
      {with([](Json& j) { j["version"] = "latest"; }), "latest"},
      {with([](Json& j) { j["notes"] = 5; }), "notes"},
      {with([](Json& j) { j["pub_date"] = Json::array(); }), "pub_date"},
      {with([](Json& j) { j.erase("platforms"); }), "platforms"},
      {with([](Json& j) { j["platforms"] = "linux"; }), "platforms"},
  };
  for (const auto& [text, hint] : cases) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_THAT(m.error(), HasSubstr("Respuesta inválida: ")) << text;
    EXPECT_THAT(m.error(), HasSubstr(hint)) << text;
  }
}

// Each edited manifest still parses, so problems inside a platform entry surface only when
// manifest_package reads that platform.
TEST(Manifest, BadPlatformEntriesFail) {
  auto with = [](const std::function<void(Json&)>& edit) {
    Json j = manifest_json("2.2.0");
    edit(j["platforms"]);
    return parse_manifest(j.dump()).value();
  };
  const std::pair<UpdateManifest, std::string> cases[] = {
      {with([](Json& p) { p.erase("linux-x86_64"); }), "linux-x86_64"},
      {with([](Json& p) { p["linux-x86_64"] = "https://127.0.0.1/pkg"; }), "a map"},
      {with([](Json& p) { p["linux-x86_64"]["url"] = "http://127.0.0.1/pkg"; }), "https"},
      {with([](Json& p) { p["linux-x86_64"]["url"] = "file:///tmp/pkg"; }), "https"},
      {with([](Json& p) { p["linux-x86_64"].erase("url"); }), "url"},
      {with([](Json& p) { p["linux-x86_64"]["url"] = 1; }), "url"},
      {with([](Json& p) { p["linux-x86_64"].erase("signature"); }), "signature"},
      {with([](Json& p) { p["linux-x86_64"]["signature"] = "not base64!"; }), "Base64"},
      {with([](Json& p) { p["linux-x86_64"]["signature"] = to_base64("just text"); }), "Firma inválida"},
  };
  for (const auto& [manifest, hint] : cases) {
    auto p = manifest_package(manifest, "linux-x86_64");
    ASSERT_FALSE(p) << manifest.platforms.dump();
    EXPECT_THAT(p.error(), HasSubstr("Respuesta inválida: ")) << manifest.platforms.dump();
    EXPECT_THAT(p.error(), HasSubstr(hint)) << manifest.platforms.dump();
  }
}

// ---------------------------------------------------------------- updater

// Queues one scripted answer: a response or a send failure.
void queue(FakeHttp& http, const Result<HttpResponse>& answer) {
  // A Result holding a response queues that response; an error queues a send failure with the
  // error's text.
  if (answer) http.answer(answer->status, answer->body);
  else http.fail(answer.error());
}

// Records every package it is given and returns result, which a test can set to a failure.
class RecordingInstaller final : public PackageInstaller {
 public:
  std::vector<std::string> installed;
  Status result = ok();
  Status install(std::string_view package) override {
    installed.emplace_back(package);
    return result;
  }
};

constexpr const char* kEndpoint = "https://127.0.0.1:8443/nimbrel/latest.json";
constexpr const char* kPackageUrl = "https://127.0.0.1:8443/downloads/nimbrel-2.2.0";

// Builds one Updater per test at version 2.1.0, for linux-x86_64, trusting the release key; the
// keys are static and shared across the suite.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    key_ = std::make_unique<test::MinisignKey>(dir_->path(), "release");
    other_ = std::make_unique<test::MinisignKey>(dir_->path(), "other");
  }
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
    dir_.reset();
  }

  UpdaterTest() {
    UpdaterOptions o;
    o.endpoint = kEndpoint;
    o.current_version = v("2.1.0");
    o.public_key = minisign::parse_public_key(key_->public_key_file()).value();
    o.platform = "linux-x86_64";
    updater_ = std::make_unique<Updater>(http_, installer_, o);
  }
  // Every scripted answer must have been consumed, which catches a test whose queued package was
  // never downloaded.
  ~UpdaterTest() override { EXPECT_EQ(http_.answers_left(), 0u) << "a scripted answer was never asked for"; }

  // Queues a manifest whose linux entry points at kPackageUrl and carries the given signature
  // file, Base64-encoded.
  void serve_manifest(const std::string& version, const std::string& signature_file) {
    Json m = manifest_json(version, kPackageUrl);
    m["platforms"]["linux-x86_64"]["signature"] = to_base64(signature_file);
    http_.answer(200, m.dump());
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  // key_ signs the genuine package; other_ signs with a key the Updater does not trust.
  static inline std::unique_ptr<test::MinisignKey> key_, other_;
  // A fixed seven-byte start followed by 3000 filler bytes. Only the exact bytes matter, since
  // they are what gets signed and what must reach the installer unchanged.
  const std::string package_ = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(3000, '\x90');
  FakeHttp http_;
  RecordingInstaller installer_;
  std::unique_ptr<Updater> updater_;
};

// Runs once with a prehashed signature and once with a legacy one. The second run serves the
// pre-release 2.3.0-beta.1, which still ranks above 2.1.0. before records earlier requests because
// http_ is shared across both passes.
TEST_F(UpdaterTest, NewerVersionIsOfferedAndInstalled) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    installer_.installed.clear();
    const std::size_t before = http_.requests().size();
    serve_manifest(prehashed ? "2.2.0" : "2.3.0-beta.1", key_->sign(package_, prehashed));
    http_.answer(200, package_);

    auto found = updater_->check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, prehashed ? "2.2.0" : "2.3.0-beta.1");
    EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ((*found)->body, "Mejoras");
    auto sent = http_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent[before].url, kEndpoint);
    // The manifest request has a body limit but total_timeout_ms 0, keeping the client's own
    // bound. The download is capped at 200 << 20 = 209715200 bytes and allowed 600000 ms.
    EXPECT_GT(sent[before].max_body_bytes, 0u);
    EXPECT_EQ(sent[before].total_timeout_ms, 0) << "the manifest keeps the client's own bound";

    // The package is fetched only here, by install, not by check.
    auto installed = updater_->install((*found)->id);
    ASSERT_TRUE(installed) << installed.error();
    sent = http_.requests();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before + 1].url, kPackageUrl);
    EXPECT_EQ(sent[before + 1].max_body_bytes, 200u << 20);
    EXPECT_EQ(sent[before + 1].total_timeout_ms, 10 * 60 * 1000) << "a package may take longer than 30 s";
    ASSERT_EQ(installer_.installed.size(), 1u);
    EXPECT_EQ(installer_.installed[0], package_);
  }
}

// Equal, equal with build metadata, older, and a pre-release of the current version are not newer.
// A 204 with an empty body also means nothing new, and an old manifest without this platform's
// entry is not an error.
TEST_F(UpdaterTest, SameOrOlderVersionGivesNothing) {
  for (const char* version : {"2.1.0", "2.1.0+rebuild", "2.0.9", "2.1.0-rc.1", "1.99.0"}) {
    serve_manifest(version, key_->sign(package_, true));
    auto found = updater_->check();
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(*found) << version;
  }
  // A server may answer 204 for "nothing new"; an old manifest needs no entry for us.
  http_.answer(204, "");
  EXPECT_FALSE(updater_->check().value());
  Json old = manifest_json("2.0.0");
  old["platforms"].erase("linux-x86_64");
  http_.answer(200, old.dump());
  EXPECT_FALSE(updater_->check().value());
}

// The id follows the version and the package entry. The same manifest twice keeps its id, while a
// legacy signature, another trusted comment or another version each get a new id.
TEST_F(UpdaterTest, RepeatedChecksKeepOneHandlePerUpdate) {
  const std::string signature = key_->sign(package_, true);
  serve_manifest("2.2.0", signature);
  serve_manifest("2.2.0", signature);
  const auto first = updater_->check().value().value().id;
  EXPECT_EQ(updater_->check().value().value().id, first);
  // The same version with another package or signature is another update.
  serve_manifest("2.2.0", key_->sign(package_, false));
  const auto resigned = updater_->check().value().value().id;
  EXPECT_NE(resigned, first);
  serve_manifest("2.2.0", key_->sign(package_, true, "another trusted comment"));
  EXPECT_NE(updater_->check().value().value().id, resigned);
  serve_manifest("2.3.0", key_->sign(package_, true));
  EXPECT_NE(updater_->check().value().value().id, first);
}

// A non-2xx status becomes "Respuesta inválida: estado HTTP" plus the code. A newer manifest with
// an http package address, or with no entry for this platform, fails the check itself.
TEST_F(UpdaterTest, CheckFailures) {
  const std::pair<Result<HttpResponse>, std::string> cases[] = {
      {err("Connection refused"), "Error de red: Connection refused"},
      {HttpResponse{500, "oops"}, "Respuesta inválida: estado HTTP 500"},
      {HttpResponse{404, ""}, "Respuesta inválida: estado HTTP 404"},
      {HttpResponse{200, "<html>"}, "no es JSON"},
      {HttpResponse{200, manifest_json("2.2.0", "http://127.0.0.1/pkg").dump()}, "https"},
  };
  for (const auto& [answer, text] : cases) {
    queue(http_, answer);
    auto found = updater_->check();
    ASSERT_FALSE(found) << text;
    EXPECT_THAT(found.error(), HasSubstr(text));
  }
  Json missing = manifest_json("2.2.0");
  missing["platforms"].erase("linux-x86_64");
  http_.answer(200, missing.dump());
  EXPECT_FALSE(updater_->check());
}

TEST_F(UpdaterTest, UnverifiedPackagesAreNeverInstalled) {
  std::string flipped = package_;
  flipped[100] ^= 0x04;
  const std::string good_sig = key_->sign(package_, true);
  std::string changed_comment = good_sig;
  // Skips the 18 characters of "\ntrusted comment: " and overwrites the next four, so the comment
  // no longer matches what was signed while the file keeps its layout.
  changed_comment.replace(changed_comment.find("\ntrusted comment: ") + 18, 4, "EVIL");

  struct Case {
    const char* what;
    std::string signature;
    Result<HttpResponse> package;
  };
  const Case cases[] = {
      {"flipped package byte", good_sig, HttpResponse{200, flipped}},
      {"truncated package", good_sig, HttpResponse{200, package_.substr(0, 2000)}},
      {"other key, prehashed", other_->sign(package_, true), HttpResponse{200, package_}},
      {"other key, legacy", other_->sign(package_, false), HttpResponse{200, package_}},
      {"changed trusted comment", changed_comment, HttpResponse{200, package_}},
      {"download fails", good_sig, err("Operation timed out")},
      {"download refused", good_sig, HttpResponse{403, package_}},
  };
  for (const auto& c : cases) {
    serve_manifest("2.2.0", c.signature);
    // The destructor's check requires each case's download answer to be consumed, so install
    // fetches the package even when verification then fails.
    queue(http_, c.package);
    auto found = updater_->check();
    ASSERT_TRUE(found && *found) << c.what;
    EXPECT_FALSE(updater_->install((*found)->id)) << c.what;
    EXPECT_TRUE(installer_.installed.empty()) << c.what;
  }
  // Id 9999 was never returned by check, so install refuses it.
  EXPECT_FALSE(updater_->install(9999));
  EXPECT_TRUE(installer_.installed.empty());
}

TEST_F(UpdaterTest, InstallerFailureIsReported) {
  serve_manifest("2.2.0", key_->sign(package_, true));
  http_.answer(200, package_);
  // The installer's error must come back from install unchanged.
  installer_.result = err("No se pudo instalar la actualización: Permission denied (os error 13)");
  const auto id = updater_->check().value().value().id;
  auto s = updater_->install(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No se pudo instalar la actualización: Permission denied (os error 13)");
}

// ---------------------------------------------------------------- host services

TEST_F(UpdaterTest, HostServicesAnswerInTheBridgeJson) {
  // A manifest at the current version gives JSON null.
  serve_manifest("2.1.0", key_->sign(package_, true));
  EXPECT_EQ(host_check_update(*updater_).value(), Json(nullptr));

  Json m = manifest_json("2.2.0", kPackageUrl);
  m.erase("notes");
  m["platforms"]["linux-x86_64"]["signature"] = to_base64(key_->sign(package_, true));
  http_.answer(200, m.dump());
  http_.answer(200, package_);
  // The record carries an unsigned id, the version, the date, and a null body when the manifest
  // has no notes.
  const Json record = host_check_update(*updater_).value();
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_TRUE(record["id"].is_number_unsigned());
  EXPECT_EQ(record["version"], "2.2.0");
  EXPECT_EQ(record["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(record["body"], nullptr);

  auto done = host_install_update(*updater_, record["id"].get<std::uint64_t>());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_EQ(installer_.installed, std::vector<std::string>{package_});
  // id + 1 was never issued, so the install fails.
  EXPECT_FALSE(host_install_update(*updater_, record["id"].get<std::uint64_t>() + 1));

  // A send failure surfaces with the "Error de red: " prefix.
  http_.fail("No route to host");
  auto failed = host_check_update(*updater_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Error de red: No route to host");

  // Both notification wrappers report permission as granted.
  EXPECT_EQ(host_notification_permission().value(), Json(true));
  EXPECT_EQ(host_request_notification_permission().value(), Json("granted"));
}

}  // namespace
}  // namespace nim
