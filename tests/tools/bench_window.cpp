// bench_window: when a program's first window is mapped and when it is painted, for
// tests/tools/bench_footprint.py; not a test.
//
//   bench_window [--quiet MS] [--limit MS] [--interval MS]
//
// It watches the root window of $DISPLAY, prints "ready" once it does, and then waits for
// the first top-level window that gets mapped (not override-redirect, at least 64 x 64):
//   mapped T XID     T in seconds of CLOCK_MONOTONIC, the clock of Python's time.monotonic()
// From then on it samples the window's pixels every INTERVAL ms (default 10) as a grid of
// 8 x 8 cell averages, and prints
//   drawn T          the first sample that shows more than one colour (the first pixels)
//   painted T        the first sample of the first run of samples that look alike for QUIET
//                    ms (default 1500) and show more than one colour; "none" after LIMIT ms
//                    (default 20000)
// "Look alike" allows slow, faint motion (a sheen moving over a light panel) but no cell
// that changes by more than a text glyph or an element appearing would.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCell = 8;
// A cell whose average moves by more than this in a channel has changed.
constexpr int kCellChange = 40;
// The share of changed cells that still counts as the same picture.
constexpr double kChangedShare = 0.001;

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Sample {
  double t = 0;
  std::vector<unsigned char> cells;  // r, g, b per cell
};

bool sample(Display* dpy, Window w, Sample& out) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (!img) return false;
  out.t = now_s();
  const int cw = a.width / kCell, ch = a.height / kCell;
  out.cells.assign(static_cast<std::size_t>(cw) * ch * 3, 0);
  for (int cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < cw; ++cx) {
      unsigned long sum[3] = {0, 0, 0};
      for (int y = cy * kCell; y < (cy + 1) * kCell; ++y) {
        for (int x = cx * kCell; x < (cx + 1) * kCell; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          sum[0] += (p >> 16) & 0xff;
          sum[1] += (p >> 8) & 0xff;
          sum[2] += p & 0xff;
        }
      }
      for (int c = 0; c < 3; ++c)
        out.cells[(static_cast<std::size_t>(cy) * cw + cx) * 3 + c] =
            static_cast<unsigned char>(sum[c] / (kCell * kCell));
    }
  }
  XDestroyImage(img);
  return true;
}

// The share of cells that differ between two samples of the same size.
double changed_share(const Sample& a, const Sample& b) {
  if (a.cells.size() != b.cells.size() || a.cells.empty()) return 1.0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.cells.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(int(a.cells[i + c]) - int(b.cells[i + c])) > kCellChange) {
        ++changed;
        break;
      }
    }
  }
  return static_cast<double>(changed) / static_cast<double>(a.cells.size() / 3);
}

// Whether the picture is one colour (a window not drawn yet).
bool uniform(const Sample& s) {
  for (std::size_t i = 3; i < s.cells.size(); ++i)
    if (std::abs(int(s.cells[i]) - int(s.cells[i % 3])) > 8) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int quiet_ms = 1500, limit_ms = 20000, interval_ms = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet" && i + 1 < argc) quiet_ms = std::atoi(argv[++i]);
    else if (a == "--limit" && i + 1 < argc) limit_ms = std::atoi(argv[++i]);
    else if (a == "--interval" && i + 1 < argc) interval_ms = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_window [--quiet MS] [--limit MS] [--interval MS]\n");
      return 2;
    }
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "bench_window: no X display\n");
    return 1;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  Window win = 0;
  while (!win) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != MapNotify || e.xmap.override_redirect) continue;
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, e.xmap.window, &a) && a.width >= 64 && a.height >= 64) {
      win = e.xmap.window;
      std::printf("mapped %.6f %lu\n", now_s(), win);
      std::fflush(stdout);
    }
  }

  // `run` is the first sample of the current run of alike samples.
  std::optional<Sample> run;
  bool drawn = false;
  const double limit = now_s() + limit_ms / 1000.0;
  while (now_s() < limit) {
    Sample s;
    if (sample(dpy, win, s)) {
      if (!drawn && !uniform(s)) {
        drawn = true;
        std::printf("drawn %.6f\n", s.t);
        std::fflush(stdout);
      }
      if (!run || uniform(s) || changed_share(*run, s) > kChangedShare) {
        run = std::move(s);
      } else if (s.t - run->t >= quiet_ms / 1000.0) {
        std::printf("painted %.6f\n", run->t);
        XCloseDisplay(dpy);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  std::printf("painted none\n");
  XCloseDisplay(dpy);
  return 1;
}
