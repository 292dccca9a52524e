// The focused object as the accessibility bus (AT-SPI) tells it.
//
// Programs tell the bus of each focus change only while some client has asked the registry
// for those events, and the bus has no call that names the focused object; so a thread of
// our own asks for "object:state-changed:focused" at start and keeps the last object that
// took the focus. A question then costs one call: the state of that object, asked only when
// it belongs to the process of the focused window (a program without accessibility tells
// nothing, and its focus must not be taken for the last one that did).
//
// GDBus on a private connection rather than libatspi: libatspi keeps the bus connection in
// process-wide state that GTK's own accessibility bridge in this process shares, dispatched
// on the main loop, while these calls come from the flows' threads.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/backends.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/x11.h"

namespace nim::linux_backend {
namespace {

// AT-SPI state numbers (atspi-constants.h).
constexpr unsigned kStateEditable = 7;
// How long the bus may take to be found and joined at start; the flows never wait for it.
constexpr int kConnectTimeoutMs = 3000;

struct FocusedAccessible {
  std::string sender;  // the program's name on the bus
  std::string path;    // the object
  std::uint32_t pid = 0;
};

struct Question;

// Shared with the thread, which may outlive the service by a bounded wait at the end.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;                    // the thread has left its loop
  GMainContext* context = nullptr;       // the thread's; owned by it
  GMainLoop* loop = nullptr;             // null until the thread runs it
  GDBusConnection* bus = nullptr;        // the thread's only
  std::optional<FocusedAccessible> focused;  // the thread's only
  // Questions waiting for the thread, handed over under `mutex` rather than through GLib's
  // own locks, so that what they carry is plain to see for the thread sanitizer too.
  std::deque<std::shared_ptr<Question>> questions;
};

// The accessibility bus's address: the root window's AT_SPI_BUS, else the session bus's
// org.a11y.Bus (which starts the bus where nobody has yet).
std::string bus_address() {
  if (Display* dpy = XOpenDisplay(nullptr)) {
    std::string address;
    const Atom prop = XInternAtom(dpy, "AT_SPI_BUS", True);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (prop != None &&
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), prop, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
        data && format == 8)
      address.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    XCloseDisplay(dpy);
    if (!address.empty()) return address;
  }
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return {};
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kConnectTimeoutMs,
                                                nullptr, nullptr);
  g_object_unref(session);
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out;
}

void on_focus_event(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
  guarded("an accessibility focus event", [&] {
    auto* state = static_cast<State*>(data);
    if (!sender || !path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(parameters) < 2)
      return;
    GVariant* detail = g_variant_get_child_value(parameters, 1);
    const bool gained = g_variant_is_of_type(detail, G_VARIANT_TYPE_INT32) && g_variant_get_int32(detail) != 0;
    g_variant_unref(detail);
    if (!gained) return;  // a loss says nothing of where the focus went
    FocusedAccessible now{sender, path, 0};
    if (GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr)) {
      g_variant_get(pid, "(u)", &now.pid);
      g_variant_unref(pid);
    }
    state->focused = std::move(now);
  });
}

void run(const std::shared_ptr<State>& state) {
  g_main_context_push_thread_default(state->context);
  const std::string address = bus_address();
  GDBusConnection* bus =
      address.empty()
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
  GMainLoop* loop = nullptr;
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    state->bus = bus;
    g_dbus_connection_signal_subscribe(bus, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_focus_event, state.get(), nullptr);
    // Programs send these events only once someone has asked the registry for them.
    if (GVariant* r = g_dbus_connection_call_sync(
            bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
            g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0), ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kConnectTimeoutMs, nullptr, nullptr))
      g_variant_unref(r);
    loop = g_main_loop_new(state->context, FALSE);
  }
  {
    std::lock_guard lock(state->mutex);
    state->loop = loop;
  }
  state->changed.notify_all();
  if (loop) g_main_loop_run(loop);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    state->bus = nullptr;
  }
  // Whatever the connection still had queued for this context goes with it.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    if (state->loop) g_main_loop_unref(state->loop);
    state->loop = nullptr;
  }
  state->changed.notify_all();
}

// One question, answered on the thread.
struct Question {
  std::uint32_t pid = 0;
  int timeout_ms = 0;
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::optional<FocusedObject> answer;

  void answer_with(FocusedObject a) {
    {
      std::lock_guard lock(mutex);
      answer = a;
    }
    answered_cv.notify_all();
  }
};

FocusedObject ask_on_thread(State& state, std::uint32_t pid, int timeout_ms) {
  if (!state.bus || !state.focused || state.focused->pid == 0 || state.focused->pid != pid)
    return FocusedObject::Unknown;
  GVariant* reply = g_dbus_connection_call_sync(state.bus, state.focused->sender.c_str(), state.focused->path.c_str(),
                                                "org.a11y.atspi.Accessible", "GetState", nullptr,
                                                G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                nullptr);
  if (!reply) return FocusedObject::Unknown;
  GVariant* words = g_variant_get_child_value(reply, 0);
  gsize n = 0;
  const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, sizeof(guint32)));
  const bool editable = n > kStateEditable / 32 && (bits[kStateEditable / 32] & (1u << (kStateEditable % 32)));
  g_variant_unref(words);
  g_variant_unref(reply);
  return editable ? FocusedObject::EditableText : FocusedObject::Other;
}

// Answers the questions queued by then; runs on the thread, one source per question.
gboolean answer_questions(gpointer data) {
  auto& state = *static_cast<State*>(data);
  while (true) {
    std::shared_ptr<Question> q;
    {
      std::lock_guard lock(state.mutex);
      if (state.questions.empty()) break;
      q = std::move(state.questions.front());
      state.questions.pop_front();
    }
    FocusedObject a = FocusedObject::Unknown;
    guarded("an accessibility question", [&] { a = ask_on_thread(state, q->pid, q->timeout_ms); });
    q->answer_with(a);
  }
  return G_SOURCE_REMOVE;
}

class AtspiAccessibility final : public AccessibilityService {
 public:
  AtspiAccessibility() : state_(std::make_shared<State>()) {
    state_->context = g_main_context_new();
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] { run(state); });
  }

  ~AtspiAccessibility() override {
    bool ended = false;
    {
      std::unique_lock lock(state_->mutex);
      // Still joining the bus: the end waits for that at most kConnectTimeoutMs.
      state_->changed.wait_for(lock, std::chrono::milliseconds(kConnectTimeoutMs + 500),
                               [&] { return state_->loop != nullptr || state_->ended; });
      if (state_->loop) {
        GMainLoop* loop = state_->loop;
        g_main_context_invoke(
            state_->context,
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop);
      }
      ended = state_->changed.wait_for(lock, std::chrono::milliseconds(2000), [&] { return state_->ended; });
    }
    if (ended) {
      thread_.join();
      g_main_context_unref(state_->context);
    } else {
      thread_.detach();  // holds its own share of the state
    }
  }

  FocusedObject focused_object(std::uint32_t pid, std::chrono::milliseconds bound) override {
    if (pid == 0) return FocusedObject::Unknown;
    auto question = std::make_shared<Question>();
    question->pid = pid;
    question->timeout_ms = static_cast<int>(std::max<long long>(1, bound.count()));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->loop) return FocusedObject::Unknown;  // no bus, or not joined yet
      state_->questions.push_back(question);
    }
    // The state outlives every source of its context: the thread drains the context before
    // it lets go of its share.
    g_main_context_invoke_full(state_->context, G_PRIORITY_HIGH, answer_questions, state_.get(), nullptr);
    std::unique_lock lock(question->mutex);
    question->answered_cv.wait_for(lock, bound, [&] { return question->answer.has_value(); });
    return question->answer.value_or(FocusedObject::Unknown);
  }

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AccessibilityService> make_atspi_accessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace nim::linux_backend
