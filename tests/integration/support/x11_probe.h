#pragma once
// Reading what X11 shows of a program's windows, and running the program under test.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

typedef struct _XDisplay Display;

namespace nim::testing_support {

// An X connection of the test's own whose errors are dropped instead of ending the test:
// windows of the program under test may go away at any moment between two requests.
struct ProbeDisplayClose {
  void operator()(Display* dpy) const;
};
using ProbeDisplay = std::unique_ptr<Display, ProbeDisplayClose>;
ProbeDisplay open_probe_display();

struct XWindowInfo {
  unsigned long id = 0;
  std::string name;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  std::vector<std::string> net_wm_state;
  std::optional<unsigned long> motif_decorations;  // set when the Motif hints name decorations
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool has_state(const std::string& atom) const;
};

// Top-level windows (children of the root) whose WM_NAME is exactly `name`.
std::vector<XWindowInfo> windows_named(const std::string& name);
// The first window named `name` that carries size hints (GTK's leader window has none).
std::optional<XWindowInfo> program_window(const std::string& name);
// The same, found at any depth: a window manager reparents the program's windows into its
// frames. Its position is in root coordinates.
std::optional<XWindowInfo> client_window(const std::string& name);

// How many times longer the waits of these tests may take in this build: under the thread
// sanitizer the program, its web views and the tests run a few times slower.
#ifndef NIMBREL_TEST_TIME_FACTOR
#define NIMBREL_TEST_TIME_FACTOR 1
#endif
inline constexpr int kTimeFactor = NIMBREL_TEST_TIME_FACTOR;

// Polls `check` until it holds or the time (`limit` times kTimeFactor) runs out.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);

// A child process with its own environment additions, leading a process group of its own;
// the group is ended when the process is destroyed (what it started goes with it).
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  pid_t pid() const { return pid_; }
  bool running();
  // Exit code once it ended within the limit; none when still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Ends the process and everything in its group.
  void terminate();

 private:
  pid_t pid_ = -1;
  bool group_ended_ = false;
  std::optional<int> exit_code_;
};

using TempDir = test::TempDir;

// Makes `layout` (setxkbmap's names: "de", "us,ru"; `variant` "dvorak") the keyboard's, as
// a layout switch of the desktop does: on this Xvfb setxkbmap alone changes nothing, so its
// keymap is loaded with xkbcomp. Whether it was taken.
bool load_keyboard_layout(const std::string& layout, const std::string& variant = "");
// Makes `group` (0-based) the keyboard's active group, as a group switch key does.
void lock_keyboard_group(Display* dpy, int group);
// The keycode of the key with the XKB name `name` ("AB01"); 0 when the keyboard has none.
unsigned key_named(Display* dpy, const std::string& name);

// openbox for one test, ended with it. ready() once it has finished starting (it runs its
// start-up command then): a window shown while it still starts may be taken over, have its
// focus moved, or be hidden by the program's focus rule.
class WindowManager {
 public:
  WindowManager();
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  std::optional<Process> process_;
  bool ready_ = false;
};

}  // namespace nim::testing_support
