// Desktop notifications through libnotify: to the real notification-daemon in the test's
// own D-Bus session, read back from the bus; and with no server on the bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/child.h"
#include "platform/linux/notifications.h"
#include "shell/host_services.h"

namespace nim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerName = "org.freedesktop.Notifications";
// Full path of the daemon that the first test starts as a child process; the test needs it to be
// installed at exactly this place.
constexpr const char* kDaemon = "/usr/lib/notification-daemon/notification-daemon";

// Outcomes the notifier reports from its worker.
class Outcomes {
 public:
  // The returned lambda captures `this`, so this object must outlive every call the notifier makes
  // to it. Each outcome is appended as an empty string when `s` converts to true and as its error
  // text otherwise, and `notify_all` wakes any thread waiting in `wait_for`.
  std::function<void(const Status&)> callback() {
    return [this](const Status& s) {
      std::lock_guard lock(mutex_);
      results_.push_back(s ? std::string() : s.error());
      changed_.notify_all();
    };
  }
  // The outcome texts ("" for shown), once `count` arrived or the time is up.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups. On timeout the results that did arrive are
    // returned, possibly fewer than `count`, so callers compare the size or the whole vector.
    changed_.wait_for(lock, limit, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> results_;
};

GDBusConnection* session_bus() {
  GError* error = nullptr;
  // On failure a non-fatal failure is recorded and null is returned, so each caller must
  // `ASSERT_TRUE` the result. On success the caller releases the connection with `g_object_unref`.
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!c) {
    ADD_FAILURE() << "no D-Bus session (run under dbus-run-session): " << (error ? error->message : "");
    g_clear_error(&error);
  }
  return c;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  // Asks the bus daemon through a blocking call with a 2000 ms timeout. Any error, including a
  // timeout, reads as "not owned".
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// A D-Bus monitor connection that keeps the Notify calls it sees on the session bus.
class NotifyMonitor {
 public:
  struct Call {
    std::string app_name, summary, body;
  };

  // `BecomeMonitor` turns its whole connection into a receive-only monitor, so a private
  // connection to the session address is opened instead of using the shared one from
  // `g_bus_get_sync`.
  NotifyMonitor() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address)
      conn_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (!conn_) {
      ADD_FAILURE() << "monitor connection: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    // The filter is installed before `BecomeMonitor`, so no monitored message can arrive
    // unfiltered. It gets a raw `this` with no destroy notify, which is why the destructor closes
    // the connection.
    g_dbus_connection_add_filter(conn_, &NotifyMonitor::filter, this, nullptr);
    // The rule list is null-terminated and matches only `Notify` method calls on the notification
    // interface. The trailing `0u` is the flags argument.
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              2000, nullptr, &error);
    if (!r) {
      ADD_FAILURE() << "BecomeMonitor: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    g_variant_unref(r);
  }
  ~NotifyMonitor() {
    if (conn_) {
      // Closed before it is released, because the filter still holds a raw pointer to this object.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  // Returns the first `Notify` seen without removing it, so repeated calls give the same call. It
  // returns nullopt if none arrived within `limit`.
  std::optional<Call> wait_for_call(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !calls_.empty(); });
    if (calls_.empty()) return std::nullopt;
    return calls_.front();
  }

 private:
  // Runs on GDBus's worker thread. Replies (to BecomeMonitor) pass; the calls and signals
  // seen as a monitor are swallowed, since a monitor must not answer them.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<NotifyMonitor*>(data);
    const auto type = g_dbus_message_get_message_type(message);
    // Outgoing messages, replies and errors pass unchanged, so the reply to `BecomeMonitor` still
    // reaches the blocking call in the constructor.
    if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
      GVariant* body = g_dbus_message_get_body(message);
      // Notify's arguments are app name, replaces id, icon, summary, body and more, hence children
      // 0, 3 and 4. The size check prevents reading past a short body. The "&s" strings are
      // borrowed from the message and copied into `call` before the message is released below.
      if (body && g_variant_n_children(body) >= 5) {
        Call call;
        const gchar *app = nullptr, *summary = nullptr, *text = nullptr;
        g_variant_get_child(body, 0, "&s", &app);
        g_variant_get_child(body, 3, "&s", &summary);
        g_variant_get_child(body, 4, "&s", &text);
        call = {app, summary, text};
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        self->changed_.notify_all();
      }
    }
    // A filter that returns null drops the message and must release its reference itself.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* conn_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

class Daemon {
 public:
  Daemon() : pid_(testing_support::spawn_child({kDaemon})) {}
  // The child is started when the object is built. When the object leaves scope, its pid goes to
  // `end_child_group` with a 2000 ms limit.
  ~Daemon() { testing_support::end_child_group(pid_, 2000); }

 private:
  pid_t pid_ = -1;
};

TEST(Notifications, ReachTheNotificationServerWithTheBodyEscaped) {
  // First: GDBus's worker thread, which runs the monitor's filter, then starts after the
  // monitor exists and sees all of it.
  NotifyMonitor monitor;
  GDBusConnection* bus = session_bus();
  ASSERT_TRUE(bus);
  // With another server present, the spawned daemon could not take the name, and the check of the
  // outcome would describe that other server.
  ASSERT_FALSE(name_has_owner(bus, kServerName)) << "another notification server is running";
  Daemon daemon;
  // Polls every 50 ms for up to 10 s, because the daemon claims its name some time after it
  // starts.
  const auto deadline = Clock::now() + 10s;
  while (!name_has_owner(bus, kServerName) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(name_has_owner(bus, kServerName)) << "notification-daemon did not take its name";

  Outcomes outcomes;
  ThreadTaskRunner tasks;
  auto notifier = linux_backend::make_libnotify_notifier("Nimbrel", tasks, outcomes.callback());
  // The call itself only answers a JSON null. Whether the server accepted the notification arrives
  // later through the `outcomes` callback.
  ASSERT_EQ(host_show_notification(*notifier, "Nimbrel", "Versión <b>2.2.0</b> & \"más\" disponible.").value(),
            Json(nullptr));

  const auto call = monitor.wait_for_call(5s);
  ASSERT_TRUE(call) << "no Notify call on the bus";
  EXPECT_EQ(call->app_name, "Nimbrel");
  EXPECT_EQ(call->summary, "Nimbrel");
  // The markup characters <, >, & and " become entities, while the non-ASCII letters are sent
  // unchanged.
  EXPECT_EQ(call->body, "Versión &lt;b&gt;2.2.0&lt;/b&gt; &amp; &quot;más&quot; disponible.");
  // A single empty string means exactly one outcome arrived and it was a success.
  EXPECT_EQ(outcomes.wait_for(1, 5s), std::vector<std::string>{""}) << "the server did not accept it";
  g_object_unref(bus);
}

TEST(Notifications, WithoutAServerTheCallReturnsAtOnce) {
  GDBusConnection* bus = session_bus();
  ASSERT_TRUE(bus);
  // A server of an earlier test in this process may still be leaving the bus.
  for (int i = 0; i < 40 && name_has_owner(bus, kServerName); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(name_has_owner(bus, kServerName));

  Outcomes outcomes;
  ThreadTaskRunner tasks;
  auto notifier = linux_backend::make_libnotify_notifier("Nimbrel", tasks, outcomes.callback());
  const auto start = Clock::now();
  // Three calls finishing within 50 ms shows that `show` never blocks on the bus, even with nobody
  // owning the server name.
  for (int i = 0; i < 3; ++i) notifier->show("Nimbrel", "Versión 2.2.0 disponible. Ábrela para actualizar.");
  EXPECT_LT(Clock::now() - start, 50ms);

  // libnotify gives up at once too, so nothing piles up behind a missing server.
  const auto results = outcomes.wait_for(3, 3s);
  ASSERT_EQ(results.size(), 3u) << "libnotify waited for a server that is not there";
  EXPECT_LT(Clock::now() - start, 3s);
  // Each of the three outcomes must carry an error text, because no server received them.
  for (const auto& r : results) EXPECT_FALSE(r.empty());
  g_object_unref(bus);
}

}  // namespace
}  // namespace nim
