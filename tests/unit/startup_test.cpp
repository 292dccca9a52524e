/*
 * These tests check that run() feeds a ShellBuilder a fixed sequence of registrations, then calls
 * build_and_run with the app configuration, and passes on its exit code. If build_and_run returns
 * an error, run() instead returns 101 and writes one line to stderr. They also check that the
 * context thread gets a large stack, fix the static configuration's identity, windows and updater
 * values, and cover semantic version parsing and ordering.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/run.h"
#include "common/thread.h"
#include "config/app_config.h"
#include "shell/context.h"

namespace nim {
namespace {

// Records one name per builder call, marking whether each callback was non-empty. build_and_run
// returns the preset answer and remembers the configuration pointer it was given.
class RecordingBuilder final : public ShellBuilder {
 public:
  std::vector<std::string> calls;
  Result<int> answer = 0;
  const AppConfig* seen_config = nullptr;

  void register_link_opener(bool page_links) override {
    calls.push_back(page_links ? "link_opener(page links)" : "link_opener");
  }
  void register_updater() override { calls.push_back("updater"); }
  void register_process_control() override { calls.push_back("process_control"); }
  void register_notifications() override { calls.push_back("notifications"); }
  void register_global_shortcut(ShortcutHandler h) override {
    calls.push_back(h ? "global_shortcut(handler)" : "global_shortcut");
  }
  // "-" in the record means an empty callback was passed, so the order check would show it.
  void set_command_dispatcher(CommandDispatcher d) override { calls.push_back(d ? "dispatcher" : "-"); }
  void set_setup_hook(SetupHook h) override { calls.push_back(h ? "setup_hook" : "-"); }
  void add_window_event_handler(WindowEventHandler h) override { calls.push_back(h ? "window_events" : "-"); }
  Result<int> build_and_run(AppContext context) override {
    calls.push_back("build_and_run");
    seen_config = context.config;
    return answer;
  }
};

TEST(Startup, AssemblesTheShellInOrderThenRuns) {
  RecordingBuilder b;
  b.answer = 0;
  EXPECT_EQ(run(b), 0);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"link_opener(page links)", "updater", "process_control",
                                               "notifications", "global_shortcut(handler)", "dispatcher",
                                               "setup_hook", "window_events", "build_and_run"}));
  // The context receives the same configuration object that app_config() returns, not a copy.
  EXPECT_EQ(b.seen_config, &app_config());
}

TEST(Startup, ExitCodeOfTheLoopAndFatalStop) {
  RecordingBuilder b;
  b.answer = 3;
  EXPECT_EQ(run(b), 3);
  RecordingBuilder failing;
  // An error from the event loop turns into exit code 101 and the prefixed message on stderr.
  failing.answer = err("no display");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(failing), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error while running nimbrel application: no display\n");
}

TEST(Startup, ContextThreadHasItsOwnLargeStack) {
  // 6 MiB of locals would overflow a default 8 MiB main thread only barely; on the
  // start-up thread it must simply work.
  std::size_t used = 0;
  Status st = run_on_thread_with_stack("nim-test", kContextThreadStack, [&] {
    // volatile keeps the 6 MiB array from being optimised away, and writing its first and last
    // bytes touches both ends of it on the thread's stack.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    used = sizeof big;
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(used, 6u * 1024 * 1024);
}

TEST(Configuration, IdentityAndVersion) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Nimbrel");
  EXPECT_EQ(c.version, "2.1.0");
  EXPECT_EQ(c.version_parsed.major, 2u);
  EXPECT_EQ(c.version_parsed.minor, 1u);
  EXPECT_EQ(c.version_parsed.patch, 0u);
  EXPECT_EQ(c.identifier, "app.nimbrel");
  EXPECT_EQ(c.description, "Traductor global con tonos para Windows");
  EXPECT_EQ(c.package_name, "nimbrel");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.content_security_policy.empty());
  EXPECT_FALSE(c.global_page_api);
}

TEST(Configuration, Windows) {
  const auto& w = app_config().windows;
  ASSERT_EQ(w.size(), 2u);
  struct Expect {
    const char* label;
    const char* title;
    double width, height;
    bool focus;
  } expected[] = {{"main", "Nimbrel", 336, 668, true}, {"tooltip", "Nimbrel Tooltip", 380, 120, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(w[i].label, expected[i].label);
    EXPECT_EQ(w[i].title, expected[i].title);
    EXPECT_EQ(w[i].url, "index.html");
    EXPECT_EQ(w[i].width, expected[i].width);
    EXPECT_EQ(w[i].height, expected[i].height);
    EXPECT_EQ(w[i].focus, expected[i].focus);
    EXPECT_TRUE(w[i].create);
    EXPECT_FALSE(w[i].visible);
    EXPECT_FALSE(w[i].decorations);
    EXPECT_TRUE(w[i].transparent);
    EXPECT_FALSE(w[i].shadow);
    EXPECT_TRUE(w[i].always_on_top);
    EXPECT_TRUE(w[i].skip_taskbar);
    EXPECT_FALSE(w[i].resizable);
    EXPECT_TRUE(w[i].closable);
    EXPECT_FALSE(w[i].center);
    EXPECT_FALSE(w[i].zoom_hotkeys_enabled);
    EXPECT_FALSE(w[i].use_https_scheme);
  }
  // Lookup returns a pointer into the configured windows and is case-sensitive, so "Tooltip" finds
  // nothing.
  EXPECT_EQ(find_window_config("tooltip"), &w[1]);
  EXPECT_EQ(find_window_config("Tooltip"), nullptr);
}

TEST(Configuration, UpdaterEndpointAndKey) {
  const UpdaterConfig& u = app_config().updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_TRUE(u.endpoints[0].ends_with("/nimbrel/latest.json"));
  EXPECT_EQ(u.pubkey.size(), 152u);
}

// order is the expected result of compare_semver(a, b): -1 if a is lower, 0 if equal, 1 if higher.
struct SemverCase {
  const char* a;
  const char* b;
  int order;
};

TEST(SemanticVersions, ParseAndCompare) {
  SemVer v;
  // Rejects missing or extra parts, leading zeros, non-digits, a "v" prefix, an empty pre-release
  // or build part, and a numeric pre-release part with a leading zero.
  for (const char* bad : {"", "2", "2.1", "2.1.0.0", "02.1.0", "2.1.x", "v2.1.0", "2.1.0-", "2.1.0-01", "2.1.0+"})
    EXPECT_FALSE(parse_semver(bad, v)) << bad;
  // Parts compare as numbers (2.10.0 above 2.9.9), a pre-release ranks below its release, numeric
  // identifiers rank below alphanumeric ones, rc.2 ranks below rc.10, and build metadata is
  // ignored.
  const SemverCase cases[] = {{"2.1.0", "2.1.0", 0},        {"2.1.0", "2.1.1", -1},     {"2.10.0", "2.9.9", 1},
                              {"3.0.0", "2.99.99", 1},      {"2.2.0-beta", "2.2.0", -1}, {"2.2.0-alpha.1", "2.2.0-alpha.beta", -1},
                              {"2.2.0-rc.2", "2.2.0-rc.10", -1}, {"2.1.0+build.5", "2.1.0", 0}};
  for (const auto& c : cases) {
    SemVer a, b;
    ASSERT_TRUE(parse_semver(c.a, a) && parse_semver(c.b, b)) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(a, b), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so every case also checks the reverse order.
    EXPECT_EQ(compare_semver(b, a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace nim
