// The real program under Xvfb: both windows exist hidden with the configured properties.
#include <gtest/gtest.h>

#include "integration/support/x11_probe.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

struct Expected {
  const char* title;
  int width, height;
};

TEST(Startup, HiddenStartCreatesBothWindowsWithTheirProperties) {
  TempDir home;
  Process app({NIMBREL_BINARY, "--hidden"}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
  // The size hints are written right after each X window is created; wait for both.
  ASSERT_TRUE(wait_until(
      [] {
        auto main = program_window("Nimbrel"), tip = program_window("Nimbrel Tooltip");
        return main && tip && main->min_width > 0 && tip->min_width > 0;
      },
      15s));
  for (const Expected& e : {Expected{"Nimbrel", 336, 668}, Expected{"Nimbrel Tooltip", 380, 120}}) {
    SCOPED_TRACE(e.title);
    std::optional<XWindowInfo> w = program_window(e.title);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->mapped);
    EXPECT_EQ(w->width, e.width);
    EXPECT_EQ(w->height, e.height);
    ASSERT_TRUE(w->motif_decorations.has_value()) << "no Motif decoration hint";
    EXPECT_EQ(*w->motif_decorations, 0u) << "decorations";
    EXPECT_TRUE(w->has_state("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(w->has_state("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(w->min_width, e.width) << "not resizable: minimum = maximum = size";
    EXPECT_EQ(w->max_width, e.width);
    EXPECT_EQ(w->min_height, e.height);
    EXPECT_EQ(w->max_height, e.height);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.running()) << "the program runs until it is ended";
}

// In a Wayland session the program still opens its windows on X11 (XWayland), where its
// hotkeys and keystrokes are; a GDK_BACKEND asking for Wayland does not change that.
TEST(Startup, WindowsAreX11WindowsWhateverTheSessionAsksFor) {
  TempDir home;
  Process app({NIMBREL_BINARY, "--hidden"}, {{"HOME", home.path()},
                                             {"XDG_CONFIG_HOME", home.path() + "/config"},
                                             {"XDG_RUNTIME_DIR", home.path()},
                                             {"WAYLAND_DISPLAY", "wayland-nimbrel-test"},
                                             {"GDK_BACKEND", "wayland"}});
  EXPECT_TRUE(wait_until([] { return program_window("Nimbrel") && program_window("Nimbrel Tooltip"); }, 15s));
  EXPECT_TRUE(app.running());
}

TEST(Startup, WithoutDisplaySaysSoAndStops) {
  TempDir home;
  Process app({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", NIMBREL_BINARY}, {{"HOME", home.path()}});
  EXPECT_EQ(app.wait_exit(10s), std::optional<int>(101));
}

}  // namespace
}  // namespace nim
