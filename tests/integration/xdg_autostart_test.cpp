// The XDG autostart backend on a real file system, its entry read back by GLib the way a
// desktop session reads it.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "app/xdg_autostart_entry.h"
#include "common/files.h"
#include "integration/support/x11_probe.h"
#include "support/files.h"
#include "platform/linux/backends.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // Remembers any previous value before changing it; a null value unsets the variable instead of
  // setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the remembered value, or unsets the variable if it had none. name_ points at the
  // caller's string, so that string must outlive this object.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using test::slurp;

class XdgAutostartTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised after dir because members are built in declaration order, so dir.path() already
  // exists here.
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() + "/config").c_str()};
  const std::string entry = dir.path() + "/config/autostart/app.nimbrel.desktop";
};

// set → get → the entry a session would run → set false → get, with a program path that
// needs every kind of quoting.
TEST_F(XdgAutostartTest, RoundTripRunsTheProgramHidden) {
  // A space, double quotes, a dollar sign, backticks, a backslash and single quotes each need
  // escaping in the entry's Exec line.
  const std::string folder = dir.path() + "/my \"odd\" $HOME `x` \\ 'dir'";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string program = folder + "/nimbrel";
  const std::string argv_file = dir.path() + "/argv.txt";
  // The script writes $0 and then each argument on its own line, so argv_file shows exactly the
  // argument vector the session launch produced.
  ASSERT_TRUE(replace_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + argv_file + "'\n"));
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

  auto autostart = linux_backend::make_xdg_autostart(program);
  EXPECT_FALSE(autostart->get());
  ASSERT_TRUE(autostart->set(true));
  EXPECT_TRUE(autostart->get());
  // The file on disk must match the generator's text byte for byte.
  EXPECT_EQ(slurp(entry), xdg_autostart_entry(program).value());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "GLib refused the entry";
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Nimbrel");
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  // The launch does not wait for the child, so this polls for up to five seconds until the last
  // expected line has been written.
  ASSERT_TRUE(wait_until([&] { return slurp(argv_file).find("--hidden\n") != std::string::npos; }, 5s));
  // The program path comes back unmangled as $0, followed by the single argument --hidden.
  EXPECT_EQ(slurp(argv_file), program + "\n--hidden\n");

  // A second set(true) over an existing entry must still succeed and leave identical content.
  ASSERT_TRUE(autostart->set(true)) << "writing it again replaces it";
  EXPECT_EQ(slurp(entry), xdg_autostart_entry(program).value());

  ASSERT_TRUE(autostart->set(false));
  EXPECT_FALSE(autostart->get());
  EXPECT_FALSE(file_exists(entry));
  // Removing an entry that is already gone still counts as success.
  EXPECT_TRUE(autostart->set(false)) << "an entry that is not there";
}

TEST_F(XdgAutostartTest, FallsBackToHomeConfigForARelativeConfigHome) {
  // Overrides the fixture's value; being destroyed first, it restores the fixture's absolute path
  // before the fixture's own guard runs.
  ScopedEnv relative{"XDG_CONFIG_HOME", "relative/config"};
  ScopedEnv home{"HOME", dir.path().c_str()};
  auto autostart = linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"));
  ASSERT_TRUE(autostart->set(true));
  EXPECT_TRUE(file_exists(dir.path() + "/.config/autostart/app.nimbrel.desktop"));
  EXPECT_TRUE(autostart->get());
}

TEST_F(XdgAutostartTest, AnEntryThatCannotBeReadIsAbsentAndItsDeletionFailureIsReported) {
  // A directory in the entry's place makes reading fail and unlinking fail with EISDIR.
  ASSERT_TRUE(create_directories(entry + "/inside"));  // a folder where the entry belongs
  auto autostart = linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"));
  EXPECT_FALSE(autostart->get());
  const Status removed = autostart->set(false);
  ASSERT_FALSE(removed);
  // Errors carry the system message followed by the errno in parentheses.
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");
}

// A FIFO is never opened for a blocking read: the settings window asks for the state at
// start-up and would hang there until some writer came.
TEST_F(XdgAutostartTest, AFifoInTheEntrysPlaceIsAbsentAndTurningOnReplacesIt) {
  ASSERT_TRUE(create_directories(dir.path() + "/config/autostart"));
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  auto autostart = linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"));
  // Runs on another thread so that a blocking open of the FIFO would stall only that thread.
  auto got = std::async(std::launch::async, [&] { return autostart->get(); });
  if (got.wait_for(5s) != std::future_status::ready) {
    // Let the stuck read end before failing, so the test does not hang too.
    const int writer = ::open(entry.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "get() waited on the FIFO";
  }
  EXPECT_FALSE(got.get());

  // Turning autostart on replaces the FIFO with a regular file.
  ASSERT_TRUE(autostart->set(true));
  EXPECT_TRUE(autostart->get());
  EXPECT_EQ(slurp(entry), xdg_autostart_entry("/usr/bin/nimbrel").value());
}

TEST_F(XdgAutostartTest, WriteFailuresCarryTheSystemErrorText) {
  ASSERT_TRUE(create_directories(dir.path() + "/config"));
  // A regular file where the autostart folder belongs makes creating the folder fail with ENOTDIR.
  ASSERT_TRUE(replace_file(dir.path() + "/config/autostart", "not a folder"));
  auto autostart = linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"));
  const Status written = autostart->set(true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  // The failed write leaves no entry behind.
  EXPECT_FALSE(autostart->get());
}

TEST_F(XdgAutostartTest, WithoutTheProgramsPathTurningOnFailsAndChangesNothing) {
  // An empty path, or /proc/self/exe that could not be read.
  for (const Result<std::string>& program : {Result<std::string>(std::string()),
                                             Result<std::string>(err("No such file or directory (os error 2)"))}) {
    SCOPED_TRACE(program ? "empty path" : "unreadable path");
    // A valid entry is written first so the test can show the failing set leaves it untouched.
    ASSERT_TRUE(linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"))->set(true));
    const std::string before = slurp(entry);
    auto autostart = linux_backend::make_xdg_autostart(program);
    const Status written = autostart->set(true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "No se pudo obtener la ruta del programa");
    EXPECT_EQ(slurp(entry), before);
    // Removal must work even when the program path is unknown.
    ASSERT_TRUE(autostart->set(false)) << "turning it off needs no path";
    EXPECT_FALSE(file_exists(entry));
    // With no entry and no path, turning on still fails and creates nothing.
    EXPECT_FALSE(autostart->set(true));
    EXPECT_FALSE(file_exists(entry));
  }
}

TEST_F(XdgAutostartTest, WithoutAConfigHome) {
  // With neither variable set, no config folder can be derived, so get reports false and set
  // fails.
  ScopedEnv no_xdg{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv no_home{"HOME", nullptr};
  auto autostart = linux_backend::make_xdg_autostart(std::string("/usr/bin/nimbrel"));
  EXPECT_FALSE(autostart->get());
  const Status written = autostart->set(true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "no config dir");
}

}  // namespace
}  // namespace nim
