// `make install PREFIX=…` as a user runs it: the program, its desktop entry and its icons land
// where a desktop looks for them, the program runs from there, and turning autostart on in its
// settings window names the installed program, not the build tree.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/xdg_autostart_entry.h"
#include "integration/support/x11_probe.h"
#include "support/files.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command line, its standard error folded into what it printed.
Ran run(const std::string& command) {
  Ran out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.output.append(buf, n);
  out.status = ::pclose(p);
  return out;
}

using test::slurp;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The program that a desktop entry's Exec line starts (GLib's own executable name stops at the
// first blank, quoted or not).
std::string exec_program(GDesktopAppInfo* info) {
  gchar* exec = g_desktop_app_info_get_string(info, "Exec");
  gchar** argv = nullptr;
  std::string out;
  if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0]) out = argv[0];
  g_strfreev(argv);
  g_free(exec);
  return out;
}

// The build tree of this test: the one that holds the program.
const std::string kBuildDir = fs::path(NIMBREL_BINARY).parent_path().string();

class Installed : public ::testing::Test {
 protected:
  // One install for the suite, into a prefix with a blank in it. The build tree's install
  // record is put back afterwards, so that a developer's own `make uninstall` still works.
  static void SetUpTestSuite() {
    prefix_ = new TempDir();
    const std::string manifest = kBuildDir + "/install_manifest.txt";
    if (fs::exists(manifest)) saved_manifest_ = new std::string(slurp(manifest));
    // A make that runs this test must not hand its job server to the inner one.
    install_ = new Ran(run("env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -C " + quoted(NIMBREL_SOURCE_DIR) +
                           " install BUILD=" + quoted(kBuildDir) + " PREFIX=" + quoted(prefix())));
  }
  static void TearDownTestSuite() {
    const std::string manifest = kBuildDir + "/install_manifest.txt";
    if (saved_manifest_)
      std::ofstream(manifest) << *saved_manifest_;
    else
      fs::remove(manifest);
    delete saved_manifest_;
    delete install_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

  static std::string prefix() { return prefix_->path() + "/my prefix"; }
  static std::string program() { return prefix() + "/bin/nimbrel"; }

  static inline TempDir* prefix_ = nullptr;
  static inline Ran* install_ = nullptr;
  static inline std::string* saved_manifest_ = nullptr;
};

TEST_F(Installed, TheDesktopEntryValidatesAndNamesTheInstalledProgram) {
  EXPECT_EQ(::access(program().c_str(), X_OK), 0) << program();
  const std::string entry = prefix() + "/share/applications/app.nimbrel.desktop";
  const Ran validated = run("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "") << "no warnings or hints either";

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << slurp(entry);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Nimbrel");
  EXPECT_EQ(exec_program(info), program()) << "the blank in the path is quoted";
  EXPECT_STREQ(g_desktop_app_info_get_string(info, "Icon"), "app.nimbrel");
  g_object_unref(info);
}

// The icon theme finds the program's icon at each size under the prefix, as a desktop whose
// data folders include it does.
TEST_F(Installed, TheIconsAreWhereTheIconThemeLooks) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string own = prefix() + "/share/icons";
  const gchar* path[] = {own.c_str(), "/usr/share/icons"};  // hicolor's index.theme comes from the system
  gtk_icon_theme_set_search_path(theme, path, 2);
  for (int size : {32, 128, 256}) {
    SCOPED_TRACE(size);
    GtkIconInfo* icon = gtk_icon_theme_lookup_icon(theme, "app.nimbrel", size, GTK_ICON_LOOKUP_NO_SVG);
    ASSERT_NE(icon, nullptr);
    const std::string file = gtk_icon_info_get_filename(icon);
    const std::string want = own + "/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/app.nimbrel.png";
    EXPECT_EQ(file, want);
    EXPECT_EQ(gtk_icon_info_get_base_size(icon), size);
    int width = 0, height = 0;
    ASSERT_NE(gdk_pixbuf_get_file_info(file.c_str(), &width, &height), nullptr);
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
    g_object_unref(icon);
  }
  g_object_unref(theme);
}

// Counts the times a file was opened, from inotify.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& file)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wd_(inotify_add_watch(fd_, file.c_str(), IN_OPEN)) {}
  ~OpenCounter() { ::close(fd_); }
  bool watching() const { return fd_ >= 0 && wd_ >= 0; }
  int opens() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens_;
    return opens_;
  }

 private:
  int fd_;
  int wd_;
  int opens_ = 0;
};

// A user who had started the program from the clone (its autostart entry points there) now
// runs the installed one: the switch in its settings, turned off and on again, writes an entry
// that starts the installed program.
TEST_F(Installed, AutostartTurnedOnFromTheInstalledProgramNamesItsInstalledPath) {
  TempDir home;
  const std::string config = home.path() + "/config";
  const std::string entry = config + "/autostart/app.nimbrel.desktop";
  fs::create_directories(config + "/autostart");
  fs::create_directories(config + "/app.nimbrel");
  std::ofstream(entry) << xdg_autostart_entry(NIMBREL_BINARY).value();
  std::ofstream(config + "/app.nimbrel/settings.json") << "{}";

  // The page asks for both once it is up: the settings (the start-up read them once before)
  // and the autostart state. Its view is rendered when both have answered.
  OpenCounter settings_reads(config + "/app.nimbrel/settings.json");
  OpenCounter entry_reads(entry);
  ASSERT_TRUE(settings_reads.watching() && entry_reads.watching());
  Process app({program()}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}});
  ASSERT_TRUE(wait_until(
      [&] {
        std::optional<XWindowInfo> main = program_window("Nimbrel");
        return main && main->mapped && settings_reads.opens() >= 2 && entry_reads.opens() >= 1;
      },
      30s))
      << "settings read " << settings_reads.opens() << " times, autostart entry " << entry_reads.opens();

  // With the keyboard, as a person without a mouse would: the gear (the first button), then in
  // the settings view past the key field, its eye button, the key page link and the two hotkey
  // fields to the switch, which shows on.
  const Ran to_switch = run("xdotool key --delay 150 Tab Return Tab Tab Tab Tab Tab Tab");
  ASSERT_EQ(to_switch.status, 0) << to_switch.output;
  ASSERT_EQ(run("xdotool key space").status, 0);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(entry); }, 10s)) << "the switch did not turn autostart off";
  ASSERT_EQ(run("xdotool key space").status, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry) && slurp(entry).find("--hidden") != std::string::npos; }, 10s))
      << "the switch did not turn autostart on again";
  EXPECT_EQ(slurp(entry), xdg_autostart_entry(program()).value());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << slurp(entry);
  EXPECT_EQ(exec_program(info), program());
  g_object_unref(info);
  EXPECT_TRUE(app.running());
}

TEST_F(Installed, UninstallRemovesWhatTheInstallPutThere) {
  const Ran removed = run("make -s -C " + quoted(NIMBREL_SOURCE_DIR) + " uninstall BUILD=" + quoted(kBuildDir));
  ASSERT_EQ(removed.status, 0) << removed.output;
  for (const char* file : {"bin/nimbrel", "share/applications/app.nimbrel.desktop",
                           "share/icons/hicolor/32x32/apps/app.nimbrel.png",
                           "share/icons/hicolor/128x128/apps/app.nimbrel.png",
                           "share/icons/hicolor/256x256/apps/app.nimbrel.png"})
    EXPECT_FALSE(fs::exists(prefix() + "/" + file)) << file;
}

}  // namespace
}  // namespace nim
