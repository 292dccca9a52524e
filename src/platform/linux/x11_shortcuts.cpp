// Global hotkeys on X11: passive key grabs on the root window of a connection of our own.
//
// - The main key is a physical key, found by its XKB key name (the key at the position of
//   "T" on a US keyboard is <AD05>, whatever the layout), so the grab does not depend on
//   the keycode numbering of the server.
// - Each shortcut is grabbed four times, with and without Caps Lock and Num Lock, since the
//   server matches the modifier state exactly.
// - Another client's grab of the same combination makes XGrabKey fail with BadAccess,
//   which only shows up as an asynchronous error: an error trap of this display and XSync
//   catch it.
// - Events are read on the GLib default main context, so the handler runs on the main
//   loop. Detectable auto-repeat makes a held key give presses without fake releases; the
//   repeated presses are dropped until the key is released.
// - A passive grab activates a grab of the whole keyboard when its key goes down, and the
//   server keeps it until that key is released: every key event in between goes to this
//   connection, the user's auto-repeat and the flows' simulated keys alike. The simulated
//   keys wait for the release (XTest keyboard); a chord held past kHotkeyHoldLimit gives the
//   keyboard back at once, and from then on every grab its repeats activate is ended as soon
//   as it is read, and the release, which then goes to the focused window, is watched for.
// - The Display is used only while holding the default main context: calls from another
//   thread are handed to the main loop and waited for.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "hotkeys/hotkey_text.h"
#include "platform/linux/backends.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_error_sink.h"

namespace nim::linux_backend {
namespace {

constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kShortcutMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
// How often a held key is looked at once its release no longer comes to this connection.
constexpr guint kReleasePollMs = 20;

unsigned x_modifiers(std::uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & kModControl) m |= ControlMask;
  if (modifiers & kModAlt) m |= Mod1Mask;
  if (modifiers & kModShift) m |= ShiftMask;
  if (modifiers & kModSuper) m |= Mod4Mask;
  return m;
}

// The XKB name of the key at the position that the UI Events code names.
std::optional<std::string> xkb_key_name(const std::string& code) {
  static constexpr std::string_view kRowD = "QWERTYUIOP";
  static constexpr std::string_view kRowC = "ASDFGHJKL";
  static constexpr std::string_view kRowB = "ZXCVBNM";
  auto two = [](unsigned n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); };
  if (code.size() == 4 && code.compare(0, 3, "Key") == 0) {
    const char c = code[3];
    if (auto p = kRowD.find(c); p != std::string_view::npos) return "AD" + two(p + 1);
    if (auto p = kRowC.find(c); p != std::string_view::npos) return "AC" + two(p + 1);
    if (auto p = kRowB.find(c); p != std::string_view::npos) return "AB" + two(p + 1);
    return std::nullopt;
  }
  if (code.size() == 6 && code.compare(0, 5, "Digit") == 0 && code[5] >= '0' && code[5] <= '9') {
    const unsigned d = static_cast<unsigned>(code[5] - '0');
    return "AE" + two(d == 0 ? 10 : d);
  }
  if (code == "Space") return std::string("SPCE");
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    const unsigned n = static_cast<unsigned>(std::stoul(code.substr(1)));
    if (n >= 1 && n <= 24) return "FK" + two(n);
  }
  return std::nullopt;
}

KeyCode keycode_for(Display* dpy, const std::string& code) {
  const auto name = xkb_key_name(code);
  if (!name) return 0;
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  KeyCode found = 0;
  if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (std::strncmp(xkb->names->keys[kc].name, name->c_str(), XkbKeyNameLength) == 0) {
        found = static_cast<KeyCode>(kc);
        break;
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

class X11ShortcutService;

struct DisplaySource {
  GSource source;
  X11ShortcutService* service;
  gpointer fd_tag;
};

class X11ShortcutService final : public ShortcutService {
 public:
  explicit X11ShortcutService(ShortcutEventHandler on_event) : on_event_(std::move(on_event)) {
    display_.reset(XOpenDisplay(nullptr));
    if (!dpy()) return;
    root_ = DefaultRootWindow(dpy());
    {
      XErrorTrap trap(dpy());
      Bool supported = False;
      XkbSetDetectableAutoRepeat(dpy(), True, &supported);
    }
    attach_source();
  }

  ~X11ShortcutService() override {
    if (!dpy()) return;
    (void)on_main([this] { return ungrab_all(); });
    source_.reset();
  }

  Result<Shortcut> parse(std::string_view text) override { return parse_hotkey(text); }

  Status unregister_all() override {
    return on_main([this] { return ungrab_all(); });
  }

  Status register_shortcut(const Shortcut& s) override {
    return on_main([this, &s] { return grab(s); });
  }

  // Reads every event the connection has; runs on the main loop.
  void dispatch() {
    std::vector<std::pair<Shortcut, ShortcutState>> fired;
    bool grabbed = false;
    while (XPending(dpy()) > 0) {
      XEvent ev;
      XNextEvent(dpy(), &ev);
      if (ev.type == KeyPress) {
        grabbed = true;  // key events reach this connection only through an active grab
        const unsigned mods = ev.xkey.state & kShortcutMask;
        for (const Grab& g : grabs_) {
          if (g.keycode != ev.xkey.keycode || g.modifiers != mods || is_held(g.shortcut.id)) continue;
          held_.push_back(g);
          fired.emplace_back(g.shortcut, ShortcutState::Pressed);
        }
      } else if (ev.type == KeyRelease) {
        // The modifiers may be let go first, so a release is matched by its key alone.
        std::erase_if(held_, [&](const Grab& g) {
          if (g.keycode != ev.xkey.keycode) return false;
          fired.emplace_back(g.shortcut, ShortcutState::Released);
          return true;
        });
      }
    }
    if (grabbed && keyboard_given_back_) give_keyboard_back();
    if (held_.empty()) {
      stop_hold_watch();
    } else if (!hold_watch_) {
      watch_hold(static_cast<guint>(kHotkeyHoldLimit.count()), &X11ShortcutService::on_hold_limit);
    }
    for (const auto& [shortcut, state] : fired)
      if (on_event_) on_event_(shortcut, state);
  }

  bool has_queued_events() const { return XEventsQueued(dpy(), QueuedAlready) > 0; }

 private:
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned modifiers;
  };

  Status grab(const Shortcut& s) {
    if (!dpy()) return err("cannot open the X display");
    const std::string rendering = render_shortcut(s);
    for (const Grab& g : grabs_)
      if (g.shortcut == s) return err("HotKey already registered: " + rendering);
    KeyCode keycode = 0;
    {
      XErrorTrap trap(dpy());
      keycode = keycode_for(dpy(), s.code);
      if (trap.finish()) keycode = 0;
    }
    if (!keycode) return err("no key " + s.code + " on this keyboard");
    const unsigned mods = x_modifiers(s.modifiers);

    XErrorTrap trap(dpy());
    for (unsigned lock : kLockVariants) XGrabKey(dpy(), keycode, mods | lock, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = trap.finish();
    if (error) {
      XErrorTrap cleanup(dpy());  // release the variants we did get; none of this can fail
      for (unsigned lock : kLockVariants) XUngrabKey(dpy(), keycode, mods | lock, root_);
      cleanup.finish();
      if (error == BadAccess) return err("HotKey already registered: " + rendering);
      char text[256] = {};
      XGetErrorText(dpy(), error, text, sizeof text);
      return err(std::string(text));
    }
    grabs_.push_back({s, keycode, mods});
    return ok();
  }

  Status ungrab_all() {
    if (!dpy()) return ok();
    XErrorTrap trap(dpy());
    for (const Grab& g : grabs_)
      for (unsigned lock : kLockVariants) XUngrabKey(dpy(), g.keycode, g.modifiers | lock, root_);
    trap.finish();
    grabs_.clear();
    held_.clear();
    stop_hold_watch();
    return ok();
  }

  bool is_held(std::uint32_t id) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Grab& g) { return g.shortcut.id == id; });
  }

  // Synced: the grab is over before anything that types can run.
  void give_keyboard_back() {
    XUngrabKeyboard(dpy(), CurrentTime);
    XSync(dpy(), False);
  }

  using HoldStep = gboolean (X11ShortcutService::*)();

  // One timer at a time follows the held chords: first the limit, then the release watch.
  void watch_hold(guint interval_ms, HoldStep step) {
    stop_hold_watch_source();
    hold_step_ = step;
    hold_watch_.reset(g_timeout_source_new(interval_ms));
    g_source_set_callback(
        hold_watch_.get(),
        [](gpointer self) -> gboolean {
          return guarded("the held hotkey watch", gboolean(G_SOURCE_REMOVE), [&] {
            auto* service = static_cast<X11ShortcutService*>(self);
            return (service->*(service->hold_step_))();
          });
        },
        this, nullptr);
    g_source_attach(hold_watch_.get(), g_main_context_default());
  }

  void stop_hold_watch_source() {
    if (!hold_watch_) return;
    hold_watch_.reset();  // safe from inside its own callback
  }

  void stop_hold_watch() {
    stop_hold_watch_source();
    keyboard_given_back_ = false;
  }

  gboolean on_hold_limit() {
    give_keyboard_back();
    keyboard_given_back_ = true;
    watch_hold(kReleasePollMs, &X11ShortcutService::check_releases);
    return G_SOURCE_REMOVE;
  }

  gboolean check_releases() {
    char keys[32] = {};
    XQueryKeymap(dpy(), keys);
    std::vector<Shortcut> released;
    std::erase_if(held_, [&](const Grab& g) {
      if (keys[g.keycode / 8] & (1 << (g.keycode % 8))) return false;
      released.push_back(g.shortcut);
      return true;
    });
    const bool more = !held_.empty();
    if (!more) stop_hold_watch();
    for (const Shortcut& s : released)
      if (on_event_) on_event_(s, ShortcutState::Released);
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Runs `fn` where the Display may be used: on the main loop, which reads its events.
  static Status on_main(const std::function<Status()>& fn) {
    Status result = ok();
    if (Status ran = run_on_main([&] { result = fn(); }); !ran) return ran;
    return result;
  }

  void attach_source() {
    static GSourceFuncs funcs = {
        // prepare: events that Xlib has already read (during an XSync, say) never make
        // the socket readable again, so they must wake the loop by themselves.
        [](GSource* s, gint* timeout) -> gboolean {
          *timeout = -1;
          return reinterpret_cast<DisplaySource*>(s)->service->has_queued_events();
        },
        [](GSource* s) -> gboolean {
          auto* ds = reinterpret_cast<DisplaySource*>(s);
          return (g_source_query_unix_fd(s, ds->fd_tag) & G_IO_IN) || ds->service->has_queued_events();
        },
        [](GSource* s, GSourceFunc, gpointer) -> gboolean {
          guarded("the hotkey events", [&] { reinterpret_cast<DisplaySource*>(s)->service->dispatch(); });
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    source_.reset(g_source_new(&funcs, sizeof(DisplaySource)));
    auto* ds = reinterpret_cast<DisplaySource*>(source_.get());
    ds->service = this;
    ds->fd_tag = g_source_add_unix_fd(source_.get(), ConnectionNumber(dpy()), G_IO_IN);
    g_source_set_name(source_.get(), "nimbrel-x11-shortcuts");
    g_source_attach(source_.get(), g_main_context_default());
  }

  ShortcutEventHandler on_event_;
  Display* dpy() const { return display_.get(); }

  DisplayPtr display_;
  ::Window root_ = 0;
  AttachedSourcePtr source_;
  std::vector<Grab> grabs_;
  std::vector<Grab> held_;  // pressed shortcuts waiting for their release
  AttachedSourcePtr hold_watch_;
  HoldStep hold_step_ = nullptr;
  bool keyboard_given_back_ = false;  // held past the limit: grabs are ended as they come
};

}  // namespace

std::unique_ptr<ShortcutService> make_x11_shortcut_service(ShortcutEventHandler on_event) {
  install_x_error_sink();
  return std::make_unique<X11ShortcutService>(std::move(on_event));
}

}  // namespace nim::linux_backend
