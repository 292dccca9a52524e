// What the real program's windows look like on the desktops people have: no window manager
// and no compositor, openbox alone, openbox with xcompmgr. Asserted from the screen's
// pixels: a window never shows black (its first mapped frame and its corners), its corners
// are the desktop behind it where a compositor blends them and the page's own fill where
// nothing can; the settings view shows nothing of the main view it replaced, nor the status
// line anything of the text it had before. Every shot
// taken is kept as a PNG under screenshots/ beside this test program.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/x11_probe.h"
#include "platform/linux/x11.h"  // after gtest, whose names Xlib's macros would take
#include "support/files.h"

namespace nim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::XWindowInfo;

constexpr const char* kMainTitle = "Nimbrel";
constexpr const char* kTooltipTitle = "Nimbrel Tooltip";
// The desktop behind the windows: a colour no page draws.
constexpr std::array<int, 3> kDesktop = {0x33, 0x66, 0xaa};

using Rgb = std::array<int, 3>;

// One grab of a screen rectangle, as the user sees it (what a compositor drew included).
class Shot {
 public:
  Shot(Display* dpy, int x, int y, int width, int height) : width_(width), height_(height) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return;
    pixels_.reserve(static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        pixels_.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                           static_cast<int>(p & 0xff)});
      }
    XDestroyImage(image);
  }
  bool ok() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  const Rgb& at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }
  bool operator==(const Shot& o) const { return pixels_ == o.pixels_; }

  // The share of pixels that are black, or nearly.
  double black_share() const {
    if (pixels_.empty()) return 1;
    const auto n = std::count_if(pixels_.begin(), pixels_.end(), [](const Rgb& c) { return is_black(c); });
    return static_cast<double>(n) / static_cast<double>(pixels_.size());
  }
  // Pixels darker than text on the page's fill (its glyphs, the icon).
  int dark_pixels() const {
    return static_cast<int>(std::count_if(pixels_.begin(), pixels_.end(), [](const Rgb& c) {
      return std::max({c[0], c[1], c[2]}) < 0x70;
    }));
  }
  // Edges of ink within the rows [top, bottom) and columns [left, right): neighbours whose
  // brightness differs by more than a smooth fill or gradient ever does. Faint text that
  // shows through counts too.
  int ink_edges(int left, int top, int right, int bottom) const {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x + 1 < right; ++x)
        if (std::abs(luma(at(x, y)) - luma(at(x + 1, y))) > 6) ++n;
    return n;
  }
  double mean_luma(int left, int top, int right, int bottom) const {
    double sum = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) sum += luma(at(x, y));
    return sum / ((right - left) * (bottom - top));
  }
  // Kept as a PNG (through a PPM that ImageMagick converts).
  void save(const fs::path& png) const {
    fs::create_directories(png.parent_path());
    const fs::path ppm = fs::path(png).replace_extension(".ppm");
    {
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << width_ << " " << height_ << "\n255\n";
      for (const Rgb& c : pixels_)
        for (int v : c) out.put(static_cast<char>(v));
    }
    const std::string command = "convert '" + ppm.string() + "' '" + png.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) == 0) fs::remove(ppm);
  }

  static bool is_black(const Rgb& c) { return std::max({c[0], c[1], c[2]}) < 24; }
  static int luma(const Rgb& c) { return (c[0] * 30 + c[1] * 59 + c[2] * 11) / 100; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}
// The desktop, or the desktop under a window's drop shadow (the pages' shadow colour
// #141630 laid over it, at most 0.6 opaque).
bool desktop_behind(const Rgb& c) {
  const Rgb shadow = {0x14, 0x16, 0x30};
  const double a = static_cast<double>(kDesktop[2] - c[2]) / (kDesktop[2] - shadow[2]);
  if (a < -0.05 || a > 0.6) return false;
  Rgb mix;
  for (int i = 0; i < 3; ++i) mix[i] = static_cast<int>(kDesktop[i] * (1 - a) + shadow[i] * a + 0.5);
  return near(c, mix, 12);
}
bool light(const Rgb& c) { return std::min({c[0], c[1], c[2]}) >= 0xc0; }

std::string describe(const Rgb& c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c[0], c[1], c[2]);
  return text;
}

fs::path screenshots_dir() { return fs::read_symlink("/proc/self/exe").parent_path() / "screenshots"; }

struct Desktop {
  const char* name;
  bool window_manager;
  bool compositor;
  const char* drawing = "";        // forced drawing mode; none: what the machine has
  bool compositor_comes_and_goes = false;  // started once the page drew, then stopped
};

void PrintTo(const Desktop& d, std::ostream* os) { *os << d.name; }

class DesktopLook : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    dpy_ = testing_support::open_probe_display();
    ASSERT_TRUE(dpy_);
    if (GetParam().window_manager) {
      wm_.emplace();
      ASSERT_TRUE(wm_->ready()) << "openbox did not come up";
    }
    paint_desktop();
    if (GetParam().compositor) {
      ASSERT_NO_FATAL_FAILURE(start_compositor());
    }
  }

  void start_compositor() {
    compositor_.emplace(std::vector<std::string>{"xcompmgr"});
    ASSERT_TRUE(wait_until([&] { return composited(); }, 10s)) << "xcompmgr did not start";
  }
  bool composited() const { return XGetSelectionOwner(dpy(), XInternAtom(dpy(), "_NET_WM_CM_S0", False)) != None; }

  Display* dpy() const { return dpy_.get(); }

  // The root window's background, and the property compositors draw the desktop from.
  void paint_desktop() {
    const ::Window root = DefaultRootWindow(dpy());
    const Pixmap tile = XCreatePixmap(dpy(), root, 8, 8, static_cast<unsigned>(DefaultDepth(dpy(), DefaultScreen(dpy()))));
    GC gc = XCreateGC(dpy(), tile, 0, nullptr);
    XSetForeground(dpy(), gc, (static_cast<unsigned long>(kDesktop[0]) << 16) | (kDesktop[1] << 8) | kDesktop[2]);
    XFillRectangle(dpy(), tile, gc, 0, 0, 8, 8);
    XFreeGC(dpy(), gc);
    XSetWindowBackgroundPixmap(dpy(), root, tile);
    for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"})
      XChangeProperty(dpy(), root, XInternAtom(dpy(), name, False), XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&tile), 1);
    XClearWindow(dpy(), root);
    XSync(dpy(), False);
  }

  // The program, shown at start, with settings of the test's own (no API key: the warning
  // banner shows).
  void launch() {
    const fs::path home = tmp_.path();
    const fs::path config = home / "config";
    test::spit(config / "app.nimbrel" / "settings.json",
               R"({"api_key":"","target_lang":"Inglés","tone":"formal","read_lang":"Francés",)"
               R"("hotkey_write":"ctrl+alt+t","hotkey_read":"ctrl+alt+s","enabled":true})");
    program_.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", NIMBREL_BINARY,
                                              (home / "program-stderr.txt").string()},
                     std::map<std::string, std::string>{{"HOME", home.string()},
                                                        {"XDG_CONFIG_HOME", config.string()},
                                                        {"NIMBREL_DRAWING", GetParam().drawing},
                                                        // Software GL takes every core it finds otherwise,
                                                        // beside the other tests of the run.
                                                        {"LP_NUM_THREADS", "2"},
                                                        {"NO_AT_BRIDGE", "1"}});
  }

  // The window once it is seen mapped, and the blackest of the frames it shows from then
  // until its page has drawn (`min_dark` pixels of glyphs on it).
  std::optional<std::pair<XWindowInfo, Shot>> frames_until_drawn(const std::string& title, int min_dark) {
    std::optional<XWindowInfo> w;
    if (!wait_until(
            [&] {
              w = testing_support::client_window(title);
              return w && w->mapped && w->width > 10;
            },
            30s))
      return std::nullopt;
    Shot blackest = grab(*w);
    wait_until(
        [&] {
          Shot now = grab(*w);
          const bool drawn = now.dark_pixels() >= min_dark && now.black_share() < 0.2;
          if (now.black_share() > blackest.black_share()) blackest = std::move(now);
          return drawn;
        },
        20s);
    return std::make_pair(*w, std::move(blackest));
  }

  Shot grab(const XWindowInfo& w) const { return Shot(dpy(), w.x, w.y, w.width, w.height); }

  // A grab once the page has drawn (light fill with dark glyphs on it) and gone on showing
  // it for half a second, so that its entrance and transitions have ended.
  std::optional<Shot> settled(const XWindowInfo& w, int min_dark) const {
    std::optional<Shot> last;
    std::optional<std::chrono::steady_clock::time_point> since;
    const bool ok = wait_until(
        [&] {
          last = grab(w);
          if (!(last->black_share() < 0.2 && last->dark_pixels() >= min_dark)) {
            since.reset();
            return false;
          }
          if (!since) since = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - *since >= 500ms;
        },
        30s);
    if (!ok) return std::nullopt;
    return last;
  }

  // The four corner pixels: the desktop where a compositor blends the window, else the
  // page's own light fill; black nowhere.
  void expect_corners(const Shot& s, const std::string& what, bool composited) const {
    const std::array<std::pair<int, int>, 4> corners = {
        {{0, 0}, {s.width() - 1, 0}, {0, s.height() - 1}, {s.width() - 1, s.height() - 1}}};
    for (const auto& [x, y] : corners) {
      const Rgb& c = s.at(x, y);
      SCOPED_TRACE(what + " corner (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + describe(c));
      EXPECT_FALSE(Shot::is_black(c));
      if (composited) {
        EXPECT_TRUE(desktop_behind(c)) << "not the desktop behind";
      } else {
        EXPECT_TRUE(light(c)) << "not the page's fill";
      }
    }
  }

  fs::path shot_path(const std::string& what) const {
    return screenshots_dir() / (std::string("look-") + GetParam().name + "-" + what + ".png");
  }

  void click(int x, int y) const {
    XTestFakeMotionEvent(dpy(), DefaultScreen(dpy()), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy(), 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy(), 1, False, CurrentTime);
    XSync(dpy(), False);
  }

  // Ctrl+Alt+key, as a user's chord reaches the server.
  void press_chord(KeySym key) const {
    const KeyCode ctrl = XKeysymToKeycode(dpy(), XK_Control_L), alt = XKeysymToKeycode(dpy(), XK_Alt_L),
                  k = XKeysymToKeycode(dpy(), key);
    for (KeyCode c : {ctrl, alt, k}) XTestFakeKeyEvent(dpy(), c, True, CurrentTime);
    for (KeyCode c : {k, alt, ctrl}) XTestFakeKeyEvent(dpy(), c, False, CurrentTime);
    XSync(dpy(), False);
  }

  testing_support::ProbeDisplay dpy_;
  TempDir tmp_;
  std::optional<testing_support::WindowManager> wm_;
  std::optional<Process> compositor_;
  std::optional<Process> program_;
};

TEST_P(DesktopLook, WindowsShowNoBlackAndTheSettingsViewNothingOfTheMainView) {
  ASSERT_NO_FATAL_FAILURE(launch());

  // The settings window, shown at start.
  auto mapped = frames_until_drawn(kMainTitle, 300);
  ASSERT_TRUE(mapped) << "the settings window did not map";
  const auto& [main, first] = *mapped;
  first.save(shot_path("main-before-page"));
  EXPECT_LT(first.black_share(), 0.1) << "a frame shown before the page drew is black";

  std::optional<Shot> drawn = settled(main, 300);
  ASSERT_TRUE(drawn) << "the settings page did not draw";
  drawn->save(shot_path("main"));
  expect_corners(*drawn, "settings window", GetParam().compositor);

  // A new status: the write hotkey fails (there is no API key, nothing to copy) and says so
  // in red in the header. Above the texts the header's fill stays even: no rectangle of
  // another shade is left where the status line was drawn again.
  const auto red_status = [&](const Shot& s) {
    int n = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 50; x < main.width - 50; ++x)
        if (const Rgb& c = s.at(x, y); c[0] > 150 && c[1] < 110 && c[2] < 110) ++n;
    return n > 20;
  };
  ASSERT_FALSE(red_status(*drawn));
  press_chord(XK_t);
  ASSERT_TRUE(wait_until([&] { return red_status(grab(main)); }, 15s)) << "no error status came";
  std::optional<Shot> status = settled(main, 300);
  ASSERT_TRUE(status);
  status->save(shot_path("main-new-status"));
  int uneven = 0;
  for (int y = 4; y < 16; ++y)
    for (int x = 48; x + 1 < main.width - 36; ++x)
      if (std::abs(Shot::luma(status->at(x, y)) - Shot::luma(status->at(x + 1, y))) > 4) ++uneven;
  EXPECT_EQ(uneven, 0) << "a rectangle of another shade is left behind the new status";

  // The band where the main view's hotkey card sits, and the header's icon.
  const int left = 20, right = main.width - 20, top = main.height - 125, bottom = main.height - 45;
  ASSERT_GT(drawn->ink_edges(left, top, right, bottom), 200) << "the main view shows no hotkey card there";
  const double icon_luma = drawn->mean_luma(16, 16, 46, 46);

  // The gear opens the settings view; its back button takes the icon's place.
  click(main.x + main.width - 33, main.y + 32);
  ASSERT_TRUE(wait_until([&] { return grab(main).mean_luma(16, 16, 46, 46) > icon_luma + 60; }, 10s))
      << "the settings view did not open";
  std::optional<Shot> settings = settled(main, 300);
  ASSERT_TRUE(settings) << "the settings view did not settle";
  settings->save(shot_path("settings-view"));
  EXPECT_LT(settings->ink_edges(left, top, right, bottom), 20) << "the main view shows through the settings view";
  expect_corners(*settings, "settings window, settings view", GetParam().compositor);

  // A compositor that starts and stops while the window is shown: the corners follow.
  if (GetParam().compositor_comes_and_goes) {
    const auto corners_are = [&](bool behind) {
      const Shot s = grab(main);
      for (const auto& [x, y] : {std::pair{0, 0}, {main.width - 1, 0}, {0, main.height - 1}, {main.width - 1, main.height - 1}})
        if (behind ? !desktop_behind(s.at(x, y)) : !light(s.at(x, y))) return false;
      return true;
    };
    ASSERT_NO_FATAL_FAILURE(start_compositor());
    EXPECT_TRUE(wait_until([&] { return corners_are(true); }, 10s)) << "the corners stayed opaque with a compositor";
    std::optional<Shot> with = settled(main, 300);
    ASSERT_TRUE(with);
    with->save(shot_path("settings-view-compositor-started"));
    expect_corners(*with, "settings window, compositor started", true);
    compositor_->terminate();
    ASSERT_TRUE(wait_until([&] { return !composited(); }, 10s)) << "xcompmgr did not end";
    EXPECT_TRUE(wait_until([&] { return corners_are(false); }, 10s)) << "the corners stayed transparent without it";
    std::optional<Shot> without = settled(main, 300);
    ASSERT_TRUE(without);
    without->save(shot_path("settings-view-compositor-stopped"));
    expect_corners(*without, "settings window, compositor stopped", false);
  }

  // The tooltip at its first show: the read hotkey with nothing selected shows an error.
  XTestFakeMotionEvent(dpy(), DefaultScreen(dpy()), 400, 300, CurrentTime);
  XSync(dpy(), False);
  press_chord(XK_s);
  auto tip_mapped = frames_until_drawn(kTooltipTitle, 40);
  ASSERT_TRUE(tip_mapped) << "the tooltip did not map";
  const Shot& tip_first = tip_mapped->second;
  tip_first.save(shot_path("tooltip-before-page"));
  EXPECT_LT(tip_first.black_share(), 0.1) << "a frame of the tooltip shown before its page drew is black";
  // Sized to its text by now: the window is read again.
  std::optional<XWindowInfo> sized = testing_support::client_window(kTooltipTitle);
  ASSERT_TRUE(sized && sized->mapped) << "the tooltip hid at once";
  std::optional<Shot> tip_drawn = settled(*sized, 40);
  ASSERT_TRUE(tip_drawn) << "the tooltip page did not draw";
  tip_drawn->save(shot_path("tooltip"));
  expect_corners(*tip_drawn, "tooltip", GetParam().compositor);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopLook,
                         ::testing::Values(Desktop{"NoWindowManager", false, false}, Desktop{"Openbox", true, false},
                                           Desktop{"OpenboxXcompmgr", true, true},
                                           Desktop{"OpenboxXcompmgrComesAndGoes", true, false, "", true},
                                           // Composited drawing, slow on software GL but what a GPU gives.
                                           Desktop{"NoWindowManagerCompositedDrawing", false, false, "composited"},
                                           Desktop{"OpenboxXcompmgrCompositedDrawing", true, true, "composited"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nim
