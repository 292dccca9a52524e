// The updater against HTTPS stub servers on loopback with a test CA, installing into a
// temporary program file; and the restart of the program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "config/app_config.h"
#include "integration/support/child.h"
#include "integration/support/page_script.h"
#include "integration/support/shell_thread.h"
#include "shell/context.h"
#include "platform/linux/backends.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/main_thread.h"
#include "shell/tasks.h"
#include "platform/linux/page_services.h"
#include "platform/linux/process.h"
#include "shell/updater.h"
#include "support/fake_app.h"
#include "support/minisign_tool.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A child that restarts through the shell: NIMBREL_TEST_CALL_RESTART names the record file.
// Its restarted copy records its command line there and ends before any test runs.
constexpr const char* kCallRestartEnv = "NIMBREL_TEST_CALL_RESTART";
constexpr const char* kRestartRecordEnv = "NIMBREL_TEST_RESTART_RECORD";
// Runs during static initialisation, before gtest starts. With the record variable set, this
// process is a restarted copy: it writes its command line to a ".part" file and renames it, so the
// parent never reads a half-written record, then exits 0. With the call variable set, it moves the
// record path into the variable the copy will see and drops its own variable so the copy does not
// restart again, then restarts.
const bool kIsRestartChild = [] {
  if (const char* record = std::getenv(kRestartRecordEnv)) {
    const std::string cmdline = nim::test::slurp("/proc/self/cmdline");
    const std::string temp = std::string(record) + ".part";
    nim::test::spit(temp, cmdline);
    std::rename(temp.c_str(), record);
    _exit(0);
  }
  if (const char* record = std::getenv(kCallRestartEnv)) {
    setenv(kRestartRecordEnv, record, 1);
    unsetenv(kCallRestartEnv);
    // The first argument is not used as given: the test expects this binary's path there. "$(touch
    // x)" must arrive literally.
    nim::linux_backend::GtkShell shell({"argv0 is replaced", "--hidden", "two words", "$(touch x)"});
    shell.restart();
    _exit(42);  // restart returned: the new process did not start
  }
  return false;
}();

// A copy of this binary that replaces its own file, as an install does, then records the
// program path it finds.
constexpr const char* kReplacedRecordEnv = "NIMBREL_TEST_REPLACED_RECORD";
// This also runs during static initialisation, and only with the record variable set. It
// overwrites its own file through a ".new" file and rename, so the kernel's link then names a
// deleted file. Exit codes 2 and 3 tell which step failed.
const bool kIsReplacedChild = [] {
  const char* record = std::getenv(kReplacedRecordEnv);
  if (!record) return false;
  char self[4096] = {};
  // readlink writes no terminating NUL. The zeroed buffer and the size minus one leave one in
  // place.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) _exit(2);
  const std::string replacement = std::string(self) + ".new";
  nim::test::spit(replacement, "new program");
  if (std::rename(replacement.c_str(), self) != 0) _exit(3);
  auto path = nim::linux_backend::running_program_path();
  nim::test::spit(record, path ? *path : "failed: " + path.error());
  _exit(0);
}();

}  // namespace

namespace nim {
namespace {

using nim::test::to_base64;

void must_run(const std::vector<std::string>& argv) {
  // Throws on a non-zero exit. The message uses the first two arguments, so argv needs at least
  // two.
  if (test::run_program(argv) != 0) throw std::runtime_error("failed: " + argv.at(0) + " " + argv.at(1));
}

// The stub server of tests/tools/https_stub.py with one certificate.
class StubServer {
 public:
  StubServer(const fs::path& root, const fs::path& cert, const fs::path& key, const fs::path& log) {
    // `in` feeds the child's stdin and `out` carries its stdout. Marking the parent's ends
    // close-on-exec keeps the child from holding them. The child would otherwise keep its own
    // stdin open after the destructor closes it.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = std::string(NIMBREL_TOOLS_DIR) + "/https_stub.py";
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    pid_ = testing_support::spawn_child({"python3", script, "--root", root.string(), "--cert", cert.string(), "--key",
                                         key.string(), "--log", log.string()},
                                        {}, {.in = in[0], .out = out[1]});
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    // The server's first output line must be "PORT <n>". Anything else aborts the fixture.
    if (!f || !fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
      throw std::runtime_error("the stub server did not start");
    fclose(f);
  }
  ~StubServer() {
    close(stdin_);
    testing_support::end_child_group(pid_, 2000);
  }
  // Uses the IP literal, which matches the good certificate's subjectAltName IP:127.0.0.1.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class UpdaterIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything here is created once per suite and shared by its tests. Three servers serve the
    // same www folder, and only their certificates differ.
    dir_ = new test::TempDir();
    const fs::path d = dir_->path();
    // Unencrypted P-256 keys; -nodes lets openssl and the stub read them without a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{"openssl", "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), args.begin(), args.end());
      must_run(argv);
    };
    // The test CA, a server certificate from it for 127.0.0.1, one from it for another
    // name, and a self-signed one for 127.0.0.1 that no CA vouches for.
    req({"-x509", "-days", "2", "-subj", "/CN=Nimbrel Test CA", "-keyout", d / "ca.key", "-out", d / "ca.pem",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // "good" gets the IP in its subjectAltName. "wronghost" is signed by the same CA but names
    // only a DNS host, so it does not match 127.0.0.1.
    for (const auto& [name, san] : {std::pair{"good", "IP:127.0.0.1"}, std::pair{"wronghost", "DNS:updates.example"}}) {
      req({"-subj", "/CN=nimbrel test server", "-keyout", d / (std::string(name) + ".key"), "-out",
           d / (std::string(name) + ".csr")});
      test::spit(d / (std::string(name) + ".ext"),
                 std::string("subjectAltName=") + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      must_run({"openssl", "x509", "-req", "-in", d / (std::string(name) + ".csr"), "-CA", d / "ca.pem", "-CAkey",
                d / "ca.key", "-CAcreateserial", "-days", "2", "-out", d / (std::string(name) + ".pem"), "-extfile",
                d / (std::string(name) + ".ext")});
    }
    // Self-signed, so no chain leads to the test CA even though the name matches.
    req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", d / "rogue.key", "-out", d / "rogue.pem",
         "-addext", "subjectAltName=IP:127.0.0.1"});

    fs::create_directories(d / "www" / "nimbrel");
    fs::create_directories(d / "www" / "downloads");
    good_ = new StubServer(d / "www", d / "good.pem", d / "good.key", d / "good.log");
    rogue_ = new StubServer(d / "www", d / "rogue.pem", d / "rogue.key", d / "rogue.log");
    wronghost_ = new StubServer(d / "www", d / "wronghost.pem", d / "wronghost.key", d / "wronghost.log");
    key_ = new test::MinisignKey(d, "release");
    // The variable names the test CA's file.
    setenv("NIMBREL_CA_FILE", (d / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete rogue_;
    delete wronghost_;
    delete key_;
    delete dir_;
    unsetenv("NIMBREL_CA_FILE");
  }

  UpdaterIntegration() {
    // Each test starts from a 0644 target holding "old program". The package is 3 << 20 =
    // 3,145,728 bytes built from a formula; for i = 1 the byte is 131.
    fs::create_directories(install_dir_);
    test::spit(target_, "old program");
    fs::permissions(target_, fs::perms(0644));
    // A package of a few MiB with every byte value.
    for (int i = 0; i < (3 << 20); ++i) package_ += static_cast<char>((i * 131) ^ (i >> 9));
    test::spit(www() / "downloads" / "nimbrel-2.2.0", package_);
  }
  ~UpdaterIntegration() override { fs::remove_all(install_dir_); }

  static fs::path www() { return *dir_ / "www"; }

  // The manifest has an entry for the current platform and a windows-x86_64 entry. Both carry the
  // signature file in base64, and the JSON is written with two-space indent to the path the
  // servers serve.
  void publish(const std::string& version, const std::string& package_url, const std::string& signature_file) {
    const Json manifest{{"version", version},
                        {"notes", "Correcciones"},
                        {"pub_date", "2026-12-15T08:00:00Z"},
                        {"platforms",
                         {{std::string(current_platform()), {{"url", package_url}, {"signature", to_base64(signature_file)}}},
                          {"windows-x86_64", {{"url", package_url + ".exe"}, {"signature", to_base64(signature_file)}}}}}};
    test::spit(www() / "nimbrel" / "latest.json", manifest.dump(2));
  }

  // The program's own options with the endpoint's origin moved to `server`; only the
  // public key is the test's.
  std::unique_ptr<Updater> updater_for(const StubServer& server) {
    // The variable is set only while the options are read, so no later test sees it. The public
    // key is then replaced with the test key.
    setenv("NIMBREL_UPDATE_URL", server.origin().c_str(), 1);
    auto options = updater_options_from_config(app_config());
    unsetenv("NIMBREL_UPDATE_URL");
    EXPECT_TRUE(options) << options.error();
    options->public_key = minisign::parse_public_key(key_->public_key_file()).value();
    return std::make_unique<Updater>(*http_, *installer_, *options);
  }

  // Everything in the install folder: the target alone, or the target and leftovers.
  std::vector<std::string> install_dir_entries() const {
    // Iteration order is unspecified, and the tests compare only one-entry lists.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline StubServer* good_ = nullptr;
  static inline StubServer* rogue_ = nullptr;
  static inline StubServer* wronghost_ = nullptr;
  static inline test::MinisignKey* key_ = nullptr;

  // These members depend on dir_, which SetUpTestSuite sets before any fixture is constructed.
  const fs::path install_dir_ = *dir_ / "install";
  const fs::path target_ = install_dir_ / "nimbrel";
  std::string package_;
  std::unique_ptr<HttpClientFactory> http_ = linux_backend::make_curl_http_factory();
  // Each test gets its own HTTP factory and an installer aimed at target_.
  std::unique_ptr<PackageInstaller> installer_ = linux_backend::make_program_file_installer(target_.string());
};

TEST_F(UpdaterIntegration, NewerVersionIsFoundAndInstalled) {
  const std::string url = good_->origin() + "/downloads/nimbrel-2.2.0";
  publish("2.2.0", url, key_->sign(package_, true));
  auto updater = updater_for(*good_);

  auto found = updater->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.2.0");
  EXPECT_EQ((*found)->body, "Correcciones");
  EXPECT_EQ((*found)->date, "2026-12-15T08:00:00Z");

  auto installed = updater->install((*found)->id);
  ASSERT_TRUE(installed) << installed.error();
  // Comparing with == keeps a failure from printing the whole 3 MiB package.
  EXPECT_TRUE(test::slurp(target_) == package_) << "the installed file differs from the served package";
  // The permissions change from 0644 to 0755 only through the install.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
  // Only the target remains, with no temporary file beside it.
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"nimbrel"});

  // The server log lists each requested path on its own line.
  const std::string log = test::slurp(*dir_ / "good.log");
  EXPECT_THAT(log, HasSubstr("/nimbrel/latest.json\n"));
  EXPECT_THAT(log, HasSubstr("/downloads/nimbrel-2.2.0\n"));
}

TEST_F(UpdaterIntegration, OlderOrEqualVersionGivesNothing) {
  auto updater = updater_for(*good_);
  // For each version, check must succeed and report nothing new, and the target stays untouched.
  for (const char* version : {"2.1.0", "2.0.5"}) {
    publish(version, good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
    auto found = updater->check();
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(*found) << version;
  }
  EXPECT_EQ(test::slurp(target_), "old program");
}

TEST_F(UpdaterIntegration, UntrustedCertificatesFail) {
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  // Both the unvouched certificate and the certificate for another name must fail as network
  // errors.
  for (const StubServer* server : {rogue_, wronghost_}) {
    auto found = updater_for(*server)->check();
    ASSERT_FALSE(found) << server->origin();
    EXPECT_THAT(found.error(), HasSubstr("Error de red: ")) << found.error();
  }
  // A trusted manifest whose package lives behind an untrusted certificate.
  publish("2.2.0", rogue_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  auto updater = updater_for(*good_);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  auto installed = updater->install((*found)->id);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("Error de red: "));
  EXPECT_EQ(test::slurp(target_), "old program");
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"nimbrel"});
}

TEST_F(UpdaterIntegration, UnverifiedPackageIsNotWritten) {
  std::string other = package_;
  // Flips one bit at a third of the package. The signature stays that of the original.
  other[other.size() / 3] ^= 0x20;
  test::spit(www() / "downloads" / "nimbrel-2.2.0-tampered", other);
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0-tampered", key_->sign(package_, false));
  auto updater = updater_for(*good_);
  auto found = updater->check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  EXPECT_FALSE(updater->install((*found)->id));
  EXPECT_EQ(test::slurp(target_), "old program");
  // A refused install leaves even the permissions untouched.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"nimbrel"});
}

TEST_F(UpdaterIntegration, FailedRenameRemovesTheTemporaryFile) {
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  auto updater = updater_for(*good_);
  auto found = updater->check();
  ASSERT_TRUE(found && *found);
  // A folder where the program file should be: the package is written, the rename fails.
  fs::remove(target_);
  fs::create_directories(target_ / "keep");
  auto installed = updater->install((*found)->id);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("No se pudo instalar la actualización: "));
  EXPECT_THAT(installed.error(), HasSubstr("(os error 21)"));
  EXPECT_TRUE(fs::is_directory(target_ / "keep"));
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"nimbrel"});
}

TEST_F(UpdaterIntegration, TheProgramsUpdaterRefusesPackagesNotSignedWithTheBuiltInKey) {
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  setenv("NIMBREL_UPDATE_URL", good_->origin().c_str(), 1);
  // The program's own updater uses the built-in key, while the package is signed with the test
  // key.
  auto program = linux_backend::make_program_updater(*http_);
  unsetenv("NIMBREL_UPDATE_URL");
  ASSERT_TRUE(program) << program.error();

  const fs::path self = linux_backend::running_program_path().value();
  const std::string before = test::slurp(self);
  auto found = program->updater->check();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  auto installed = program->updater->install((*found)->id);
  ASSERT_FALSE(installed);
  // The refusal names this key id string.
  EXPECT_THAT(installed.error(), HasSubstr("8BF3DDB996841447"));
  // The installer's target is this very program file, left as it was.
  EXPECT_TRUE(test::slurp(self) == before);
  // No temporary ".<name>.update-" file may remain beside this binary.
  for (const auto& e : fs::directory_iterator(self.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("." + self.filename().string() + ".update-")) << e.path();
}

// Keeps the page services registered into it.
class ServiceRecorder final : public ShellBuilder {
 public:
  std::map<std::string, PageService> services;
  void register_page_service(std::string name, PageService service) override {
    services[std::move(name)] = std::move(service);
  }
  Result<Json> call(App& app, const std::string& name, Json args) {
    const auto it = services.find(name);
    if (it == services.end()) return err("not registered: " + name);
    return it->second.handler(app, PageServiceCall{name, std::move(args), false, "main"});
  }
  void register_link_opener(bool) override {}
  void register_updater() override {}
  void register_process_control() override {}
  void register_notifications() override {}
  void register_global_shortcut(ShortcutHandler) override {}
  void set_command_dispatcher(CommandDispatcher) override {}
  void set_setup_hook(SetupHook) override {}
  void add_window_event_handler(WindowEventHandler) override {}
  Result<int> build_and_run(AppContext) override { return err("not a shell"); }
};

TEST_F(UpdaterIntegration, PageServicesOfTheUpdaterAndNotifications) {
  ServiceRecorder shell;
  linux_backend::register_updater_services(shell);
  linux_backend::register_notification_services(shell);
  std::vector<std::string> names;
  // std::map keeps the names sorted, so the expected list is in alphabetical order. " (blocking)"
  // marks the blocking services.
  for (const auto& [name, service] : shell.services) names.push_back(name + (service.blocking ? " (blocking)" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"notification.is_permission_granted", "notification.notify",
                                             "notification.request_permission", "updater.check (blocking)",
                                             "updater.download_and_install (blocking)"}));

  nim::testing::FakeApp app;
  app.http_factory = http_.get();
  ThreadTaskRunner tasks;  // the notifier's task
  app.task_runner = &tasks;
  // The variable is set while updater.check runs and reads its options.
  setenv("NIMBREL_UPDATE_URL", good_->origin().c_str(), 1);
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  const auto record = shell.call(app, "updater.check", Json::object());
  unsetenv("NIMBREL_UPDATE_URL");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["version"], "2.2.0");

  // Signed with the test key, not the built-in one: refused, and the program file (this
  // test binary) stays as it was.
  const fs::path self = linux_backend::running_program_path().value();
  const std::string before = test::slurp(self);
  auto installed = shell.call(app, "updater.download_and_install", Json{{"id", (*record)["id"]}});
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("8BF3DDB996841447"));
  EXPECT_TRUE(test::slurp(self) == before);

  // A missing id and an id given as a string are rejected with these exact texts.
  EXPECT_EQ(shell.call(app, "updater.download_and_install", Json::object()).error(),
            "invalid args `id` for command `updater.download_and_install`: command updater.download_and_install "
            "missing required key id");
  EXPECT_EQ(shell.call(app, "updater.download_and_install", Json{{"id", "1"}}).error(),
            "invalid args `id` for command `updater.download_and_install`: invalid type: string \"1\", expected u64");

  EXPECT_EQ(shell.call(app, "notification.is_permission_granted", Json::object()).value(), Json(true));
  EXPECT_EQ(shell.call(app, "notification.request_permission", Json::object()).value(), Json("granted"));
  // notify must answer within 100 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell.call(app, "notification.notify", Json{{"title", "Nimbrel"}, {"body", "Versión 2.2.0"}}).value(),
            Json(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // notify without a title fails.
  EXPECT_FALSE(shell.call(app, "notification.notify", Json{{"body", "no title"}}));
}

TEST(ProcessRestart, StartsTheProgramAgainWithItsArgumentsThenEnds) {
  test::TempDir dir;
  const fs::path record = dir / "cmdline";
  const std::string self = linux_backend::running_program_path().value();
  // The child is this binary again. Its static initialiser takes the restart path before any test
  // runs, and code 0 means restart ended it.
  setenv(kCallRestartEnv, record.c_str(), 1);
  const int code = test::run_program({self});
  unsetenv(kCallRestartEnv);
  EXPECT_EQ(code, 0) << "the restarting process did not end by itself";

  // Polls up to 500 times at 20 ms, about 10 s in all, for the restarted copy's record.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(record)) << "the new process did not start";
  // The current binary stands in for the first argument. Each argument ends with a NUL byte, and
  // "$(touch x)" stays literal.
  const std::string expected = self + '\0' + "--hidden" + '\0' + "two words" + '\0' + "$(touch x)" + '\0';
  EXPECT_EQ(test::slurp(record), expected);  // passed as they are: no shell
}

TEST(ProcessRestart, ProgramPathStaysRightAfterTheFileWasReplaced) {
  test::TempDir dir;
  const fs::path copy = dir / "nimbrel";
  fs::copy_file(linux_backend::running_program_path().value(), copy);
  fs::permissions(copy, fs::perms(0755));
  const fs::path record = dir / "path";
  setenv(kReplacedRecordEnv, record.c_str(), 1);
  // The child overwrites its own file and records the program path it resolves.
  const int code = test::run_program({copy.string()});
  unsetenv(kReplacedRecordEnv);
  ASSERT_EQ(code, 0);
  // /proc/self/exe now names "<path> (deleted)"; a restart must start the new file.
  EXPECT_EQ(test::slurp(record), copy.string());
  EXPECT_EQ(test::slurp(copy), "new program");
}

// The shell with its real web views on a thread of its own, for calls from the page.
class PageShell {
 public:
  static PageShell& get() {
    // Every test that needs the shell shares this one instance, which is never destroyed.
    static PageShell* instance = new PageShell();  // lives until the process ends
    return *instance;
  }

  // Runs `body` as an async function in the main page; its result as JSON.
  Result<Json> run_js(const std::string& body) {
    return testing_support::run_page_script(*shell_, "main", body, std::chrono::seconds(30));
  }

  // The outcome of a bridge call as the page sees it: {ok: value} or {error: text}.
  Result<Json> invoke(const std::string& name, const Json& args) {
    // The name and args are written as JSON text, which makes them JavaScript literals. A rejected
    // promise becomes {error: text}.
    return run_js("try { return {ok: await window.__nimbrel.invoke(" + to_json_text(Json(name)) + ", " +
                  to_json_text(args) + ")}; } catch (e) { return {error: String(e)}; }");
  }

 private:
  PageShell() {
    // Services are registered before the shell starts on its thread.
    shell_ = std::make_unique<linux_backend::GtkShell>(std::vector<std::string>{"nimbrel", "--hidden"});
    shell_->register_updater();
    shell_->register_notifications();
    std::promise<void> ready;
    auto started = ready.get_future();
    // The setup hook runs on the shell's thread and releases the wait below.
    shell_->set_setup_hook([&](App&) {
      ready.set_value();
      return ok();
    });
    testing_support::run_shell_on_own_thread(shell_.get());
    // Aborts the whole process if the shell is not set up within 20 s.
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    // Polls up to 200 times at 100 ms for a loaded page with the bridge object, and aborts if they
    // never appear.
    for (int i = 0; i < 200; ++i) {
      auto r = run_js("return document.readyState === 'complete' && !!window.__nimbrel;");
      if (r && *r == Json(true)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::abort();
  }

  std::unique_ptr<linux_backend::GtkShell> shell_;
};

class PageBridge : public UpdaterIntegration {};

TEST_F(PageBridge, ThePageReachesTheUpdaterAndNotificationsThroughTheBridge) {
  publish("2.2.0", good_->origin() + "/downloads/nimbrel-2.2.0", key_->sign(package_, true));
  // The variable must be set while updater.check runs in the shell.
  setenv("NIMBREL_UPDATE_URL", good_->origin().c_str(), 1);
  PageShell& page = PageShell::get();
  const auto checked = page.invoke("updater.check", Json::object());
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->contains("ok")) << checked->dump();
  const Json record = (*checked)["ok"];
  EXPECT_EQ(record["version"], "2.2.0");
  EXPECT_EQ(record["body"], "Correcciones");
  EXPECT_EQ(record["date"], "2026-12-15T08:00:00Z");
  // The id is an unsigned number, the type download_and_install requires.
  EXPECT_TRUE(record["id"].is_number_unsigned()) << record.dump();

  // Not signed with the built-in key: the page's promise is rejected with the reason.
  const auto installed = page.invoke("updater.download_and_install", Json{{"id", record["id"]}});
  ASSERT_TRUE(installed) << installed.error();
  // The install is refused, and the page's promise rejects with this key id string.
  EXPECT_THAT((*installed)["error"].get<std::string>(), HasSubstr("8BF3DDB996841447")) << installed->dump();

  EXPECT_EQ(page.invoke("notification.is_permission_granted", Json::object()).value(), (Json{{"ok", true}}));
  EXPECT_EQ(page.invoke("notification.request_permission", Json::object()).value(), (Json{{"ok", "granted"}}));
  EXPECT_EQ(page.invoke("notification.notify", Json{{"title", "Nimbrel"}, {"body", "Versión 2.2.0 disponible."}}).value(),
            (Json{{"ok", nullptr}}));
  unsetenv("NIMBREL_UPDATE_URL");
}

}  // namespace
}  // namespace nim
