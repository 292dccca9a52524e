// Global hotkeys on X11: passive key grabs on the root window of a connection of our own.
//
// - A letter is the key that types it: in the active group, else in another group of the
//   layout, else (a layout without Latin letters) the key at its US position. Digits, function
//   keys and the space bar are found by their XKB key names (<AE01>, <FK05>, <SPCE>), so no
//   grab depends on the keycode numbering of the server. When the layout or its group
//   changes, the letters' grabs move to the keys that now type them.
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
#include "platform/linux/x11_keymap.h"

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

// A letter is the key that types it in the layout; the other keys are where they are on
// a US keyboard.
KeyCode keycode_for(Display* dpy, const std::string& code) {
  if (code.size() == 4 && code.compare(0, 3, "Key") == 0 && code[3] >= 'A' && code[3] <= 'Z')
    return letter_keycode(dpy, static_cast<char>(code[3] - 'A' + 'a'), true);
  const std::optional<std::string> name = us_key_name(code);
  return name ? keycode_named(dpy, *name) : 0;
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
      // Told of a new layout and of each change of the active group.
      int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
      if (XkbQueryExtension(dpy(), &opcode, &xkb_event_, &error_base, &major, &minor)) {
        const unsigned maps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(dpy(), XkbUseCoreKbd, maps, maps);
        XkbSelectEventDetails(dpy(), XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
      } else {
        xkb_event_ = -1;
      }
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
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        keys_moved_ = true;
      } else if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        const int kind = reinterpret_cast<const XkbAnyEvent&>(ev).xkb_type;
        if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify ||
            (kind == XkbStateNotify && (reinterpret_cast<const XkbStateNotifyEvent&>(ev).changed & XkbGroupStateMask)))
          keys_moved_ = true;
      }
    }
    // A held chord keeps its key until it is let go.
    if (keys_moved_ && held_.empty()) follow_layout();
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

    const int error = grab_variants(keycode, mods);
    if (error) {
      if (error == BadAccess) return err("HotKey already registered: " + rendering);
      char text[256] = {};
      XGetErrorText(dpy(), error, text, sizeof text);
      return err(std::string(text));
    }
    grabs_.push_back({s, keycode, mods});
    return ok();
  }

  // Every lock-key variant, since the server matches the modifier state exactly: 0, or the
  // first error, with the variants we did get released again.
  int grab_variants(KeyCode keycode, unsigned mods) {
    XErrorTrap trap(dpy());
    for (unsigned lock : kLockVariants) XGrabKey(dpy(), keycode, mods | lock, root_, False, GrabModeAsync, GrabModeAsync);
    const int error = trap.finish();
    if (error) ungrab_variants(keycode, mods);
    return error;
  }

  void ungrab_variants(KeyCode keycode, unsigned mods) {
    XErrorTrap trap(dpy());  // none of this can fail
    for (unsigned lock : kLockVariants) XUngrabKey(dpy(), keycode, mods | lock, root_);
    trap.finish();
  }

  // The layout or its active group changed: each grab goes to the key that now gives its
  // shortcut. A key another client holds in that combination leaves the grab where it was.
  void follow_layout() {
    keys_moved_ = false;
    for (Grab& g : grabs_) {
      KeyCode now = 0;
      {
        XErrorTrap trap(dpy());
        now = keycode_for(dpy(), g.shortcut.code);
        if (trap.finish()) now = 0;
      }
      if (now == 0 || now == g.keycode || grab_variants(now, g.modifiers) != 0) continue;
      ungrab_variants(g.keycode, g.modifiers);
      g.keycode = now;
    }
  }

  Status ungrab_all() {
    if (!dpy()) return ok();
    for (const Grab& g : grabs_) ungrab_variants(g.keycode, g.modifiers);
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
  int xkb_event_ = -1;                // the XKB extension's event code
  bool keys_moved_ = false;           // the layout changed since the grabs were placed
};

}  // namespace

std::unique_ptr<ShortcutService> make_x11_shortcut_service(ShortcutEventHandler on_event) {
  install_x_error_sink();
  return std::make_unique<X11ShortcutService>(std::move(on_event));
}

}  // namespace nim::linux_backend
