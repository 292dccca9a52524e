// The real program's tray over D-Bus: the test owns org.kde.StatusNotifierWatcher, waits
// for the program's item to register, reads the item and its menu back, and clicks them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/x11_probe.h"
#include "platform/linux/x11.h"
#include "platform/linux/backends.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

GDBusConnection* session() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

// Runs the test's own main context until `check` holds or the time runs out.
bool pump_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // Each round drains every ready event without blocking, tests the condition, then sleeps 20 ms.
  // A 100 ms limit therefore gives about five rounds. The final check after the deadline still
  // counts a condition that became true during the last sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // FALSE keeps each iteration non-blocking. The inner loop runs the default context until
    // nothing more is ready, and the Watcher's callbacks are dispatched there.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// One RegisterStatusNotifierItem call as the watcher received it. `sender` lets a test map the
// item back to its process through pid_of.
struct Registration {
  std::string sender;   // unique bus name of the caller
  std::string service;  // what it registered
};

// A StatusNotifierWatcher of the test's own, recording every item that registers.
class Watcher {
 public:
  // The object is registered before the name is requested, so a client that sees the name finds
  // the object at once. The constructor blocks for up to 5 s. With the flags used, a name already
  // owned elsewhere is queued and not acquired, so owned_ stays false and the test's ASSERT on
  // owned() catches it.
  Watcher() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // A single static vtable serves every Watcher, and `this` travels as user data for the static
    // callbacks to cast back. The null set_property entry leaves every property read-only.
    static const GDBusInterfaceVTable vtable = {&Watcher::method, &Watcher::property, nullptr, {}};
    // interfaces[0] is the only interface in kWatcherXml.
    reg_ = g_dbus_connection_register_object(session(), "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    // The registration holds its own reference to the interface info, so the parsed node can go
    // right away.
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(session(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &Watcher::acquired, nullptr, this, nullptr);
    pump_until([&] { return owned_; }, 5s);
  }
  // The name is released before the object is unregistered. The 100 ms pump, whose condition never
  // holds, lets the release and any queued callbacks run while this object still exists. A later
  // Watcher in the same test can then take the name.
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(session(), reg_);
    pump_until([] { return false; }, 100ms);
  }
  bool owned() const { return owned_; }
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  static void acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned_ = true; }
  // Both methods take one string. Only item registrations are kept; host registrations are
  // answered but not recorded. A repeated registration is appended again, not merged.
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* service = nullptr;
    // "(&s)" borrows the string from params, so it stays valid only during this call. The
    // push_back copies it into a std::string.
    g_variant_get(params, "(&s)", &service);
    if (std::string(name) == "RegisterStatusNotifierItem")
      static_cast<Watcher*>(self)->registrations_.push_back({sender, service});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // The host is always reported as registered and the protocol version as 0. Any other property
  // name, here RegisteredStatusNotifierItems, returns the recorded services in registration order.
  // The pointers borrow from registrations_, and g_variant_new_strv copies them.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer self) {
    const std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<const gchar*> items;
    for (const auto& r : static_cast<Watcher*>(self)->registrations_) items.push_back(r.service.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  // reg_ and owner_ are the ids handed back by GDBus and given back in the destructor. owned_
  // changes only in acquired().
  guint reg_ = 0, owner_ = 0;
  bool owned_ = false;
  std::vector<Registration> registrations_;
};

// A synchronous call; the reply, or none with the error text in `error`.
GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
               std::string* error = nullptr) {
  // `args` may be floating; the sync call takes it. The result is the reply tuple, or nullptr on
  // failure or after the 5000 ms timeout, with "?" as the text when no GError was set.
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session(), dest.c_str(), path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    if (error) *error = e ? e->message : "?";
    if (e) g_error_free(e);
  }
  return r;
}

// Any failure of the call is reported as false, so an unreachable bus looks like a name with no
// owner.
bool has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// The bus daemon maps a unique name to its process id. nullopt means the call failed, for example
// because the connection has already gone.
std::optional<pid_t> pid_of(const std::string& bus_name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()));
  if (!r) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// /proc/<pid>/cmdline ends each argument with a NUL byte, so "a\0b c\0" yields {"a", "b c"}. A
// trailing piece without a NUL is dropped, and an unreadable file yields an empty vector.
std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  std::string cur;
  for (char ch : all) {
    if (ch == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return out;
}

bool main_mapped() {
  // True only when client_window finds a window for "Nimbrel" and that window is mapped.
  std::optional<XWindowInfo> w = client_window("Nimbrel");
  return w && w->mapped;
}

// Runs a command line to its end, at most 10 s.
void run_command(const std::string& command) {
  // The command goes through a shell, so `command` is parsed by it. timeout bounds it to 10 s, its
  // output is discarded and its exit status is ignored; callers check the effect instead.
  const int status = std::system(("timeout 10 " + command + " >/dev/null 2>&1").c_str());
  (void)status;
}

// The menu's entries as (id, label), read with GetLayout.
std::vector<std::pair<int, std::string>> menu_entries(const std::string& item) {
  std::vector<std::pair<int, std::string>> out;
  // Parent 0 with depth -1 and an empty property list asks for the whole tree. Only the root's
  // direct children, field 2 of (ia{sv}av), are read. Each child is boxed in a variant, and an
  // entry without a "label" keeps "". A failed call yields an empty vector.
  GVariant* r = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The "@" form keeps the layout as a GVariant reference, which is unreferenced at the end.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = "";
    // "&s" borrows from props. emplace_back copies the label before props is unreferenced.
    g_variant_lookup(props, "label", "&s", &label);
    out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

void click_menu(const std::string& item, int id) {
  // The event is "clicked" with int32 0 as data and timestamp 0. The reply and any failure are
  // dropped, so tests judge by effects. An id of -1 from menu_id is still sent.
  GVariant* r = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
}

int menu_id(const std::string& item, const std::string& label) {
  // Returns the id of the first root entry whose label matches exactly, or -1 when none does.
  for (const auto& [id, l] : menu_entries(item))
    if (l == label) return id;
  return -1;
}

void activate(const std::string& item) {
  // Activate at (10, 10) is a left click on the icon. The reply is dropped.
  GVariant* r = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 10, 10));
  if (r) g_variant_unref(r);
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session(), nullptr) << "no D-Bus session: run under dbus-run-session";
  }

  std::map<std::string, std::string> env() const {
    // HOME and XDG_CONFIG_HOME point into this test's TempDir, so each run starts from a fresh
    // home.
    return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}};
  }

  // The program started hidden, its standard error in a file of the test's own.
  std::vector<std::string> hidden_with_log() const {
    // sh passes the binary as $0 and the log as $1. exec replaces the shell, so app.pid() is the
    // program's own pid, which the item name check relies on. ">>" appends to the log.
    return {"/bin/sh", "-c", "exec \"$0\" --hidden 2>>\"$1\"", NIMBREL_BINARY, log_path()};
  }
  std::string log_path() const { return home.path() + "/stderr.txt"; }
  // How many lines of its standard error say that there is no tray host.
  std::size_t no_tray_lines() const {
    // rfind(..., 0) == 0 is a prefix test, so only lines that start with the message count.
    std::istringstream lines(test::slurp(log_path()));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("nimbrel: no se encontró ninguna bandeja del sistema (StatusNotifierWatcher)", 0) == 0) ++n;
    return n;
  }

  // Waits for the n-th registration and gives the registered service name.
  std::optional<std::string> registered(const Watcher& w, std::size_t n = 1) {
    // Waits up to 20 s for at least n registrations and returns the n-th, counting from 1: n = 2
    // reads registrations()[1]. Once enough are recorded, it returns at once.
    if (!pump_until([&] { return w.registrations().size() >= n; }, 20s)) return std::nullopt;
    return w.registrations()[n - 1].service;
  }

  TempDir home;
};

TEST_F(TrayTest, ItemRegistersAndShowsItsPropertiesAndMenu) {
  // The watcher owns the name before the program starts, so the program finds a host from the
  // beginning.
  Watcher watcher;
  ASSERT_TRUE(watcher.owned());
  Process app(hidden_with_log(), env());
  std::optional<std::string> item = registered(watcher);
  ASSERT_TRUE(item.has_value()) << "the item never registered";
  // The name joins the process id and 1. For pid 4242 it is "org.kde.StatusNotifierItem-4242-1".
  EXPECT_EQ(*item, "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1");
  EXPECT_EQ(pid_of(watcher.registrations()[0].sender), std::optional<pid_t>(app.pid()));

  // GetAll replies with (a{sv}), and child 0 is the property dictionary.
  GVariant* all = call(*item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  // An absent or non-string key gives "<missing>", which shows in the failure message instead of
  // reading a null pointer.
  auto text = [&](const char* key) {
    const gchar* s = nullptr;
    return g_variant_lookup(props, key, "&s", &s) ? std::string(s) : std::string("<missing>");
  };
  EXPECT_EQ(text("Id"), "nim-tray");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Title"), "Nimbrel");
  const gchar* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
  EXPECT_STREQ(menu_path, "/MenuBar");
  // Starts TRUE, so only a real false sent by the item passes the EXPECT below.
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu) << "a left click must not open the menu";

  // The ToolTip tuple is (icon name, pixmaps, title, text), so child 2 is the title.
  GVariant* tooltip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Nimbrel \xE2\x80\x94 ctrl+alt+t");
  g_variant_unref(tooltip);

  // Exactly one 32 x 32 pixmap at 4 bytes per pixel gives 32 * 32 * 4 = 4096 bytes.
  GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize n = 0;
  // Element size 1 matches the "ay" type.
  g_variant_get_fixed_array(bytes, &n, 1);
  EXPECT_EQ(n, 32u * 32u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(props);
  g_variant_unref(all);

  EXPECT_EQ(menu_entries(*item),
            (std::vector<std::pair<int, std::string>>{{1, "Ajustes"}, {2, "Reiniciar"}, {3, "Salir"}}));
  std::string error;
  // Passing `error` makes call take its error path. A layout request for a parent id that does not
  // exist must fail.
  GVariant* bad = call(*item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 99, -1, g_variant_new_strv(nullptr, 0)), &error);
  EXPECT_EQ(bad, nullptr) << "an unknown parent id is an error";

  EXPECT_FALSE(main_mapped()) << "started hidden";
  EXPECT_TRUE(app.running());
  // Zero lines, because the watcher above existed before the program started.
  EXPECT_EQ(no_tray_lines(), 0u) << "a tray host runs: " << test::slurp(log_path());
}

TEST_F(TrayTest, WithoutHiddenTheSettingsWindowIsShownAndActivateTogglesIt) {
  Watcher watcher;
  Process app({NIMBREL_BINARY}, env());
  std::optional<std::string> item = registered(watcher);
  ASSERT_TRUE(item.has_value());
  // Without --hidden the window must appear by itself within 10 s.
  ASSERT_TRUE(wait_until(main_mapped, 10s)) << "the settings window is shown at start-up";

  activate(*item);
  EXPECT_TRUE(wait_until([] { return !main_mapped(); }, 5s)) << "a left click hides the visible window";
  activate(*item);
  EXPECT_TRUE(wait_until(main_mapped, 5s)) << "and shows it again";

  // A right click (ContextMenu) and a middle click (SecondaryActivate) leave it alone.
  for (const char* method : {"ContextMenu", "SecondaryActivate"}) {
    // Both calls must get a reply. The window's state is checked afterwards.
    GVariant* r = call(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                       g_variant_new("(ii)", 10, 10));
    ASSERT_NE(r, nullptr) << method;
    g_variant_unref(r);
  }
  // A change that must not happen cannot be waited for, so a fixed pause precedes the check.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(main_mapped());
}

// The settings window comes back to the bottom-right corner of its monitor each time it is
// shown, whoever moved it in between, with a window manager or without one.
class MainCorner : public TrayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MainCorner, EachShowPutsTheSettingsWindowBackAtItsCorner) {
  std::optional<WindowManager> wm;
  // With the parameter true, a window manager is started first and must be ready.
  if (GetParam()) {
    wm.emplace();
    ASSERT_TRUE(wm->ready()) << "openbox did not come up";
  }
  int screen_w = 0, screen_h = 0;
  {
    // The probe display is used only for the screen size and is closed at the end of this block.
    ProbeDisplay dpy = open_probe_display();
    ASSERT_TRUE(dpy);
    screen_w = DisplayWidth(dpy.get(), DefaultScreen(dpy.get()));
    screen_h = DisplayHeight(dpy.get(), DefaultScreen(dpy.get()));
  }

  Watcher watcher;
  Process app({NIMBREL_BINARY}, env());
  std::optional<std::string> item = registered(watcher);
  ASSERT_TRUE(item.has_value());
  std::optional<XWindowInfo> main;
  // Refreshes `main` on every call, so where() reports the last state seen. For a 1920 x 1080
  // screen and a 400 x 300 window, the corner is x = 1920 - 400 - 12 = 1508 and y = 1080 - 300 -
  // 64 = 716.
  auto at_corner = [&] {
    main = client_window("Nimbrel");
    // 12 px right of it, 12 + 52 px below it, at scale 1.
    return main && main->mapped && main->x == screen_w - main->width - 12 &&
           main->y == screen_h - main->height - 64;
  };
  auto where = [&] {
    return main ? std::to_string(main->x) + "," + std::to_string(main->y) + (main->mapped ? "" : " hidden") : "none";
  };
  // Uses the id from the last lookup, so it is called only after at_corner has found the window.
  // It waits until the window is reported at (100, 100), so a later corner check proves the
  // program moved it back rather than reading a stale position.
  auto move_away = [&] {
    run_command("xdotool windowmove " + std::to_string(main->id) + " 100 100");
    return wait_until(
        [&] {
          main = client_window("Nimbrel");
          return main && main->x == 100 && main->y == 100;
        },
        5s);
  };
  ASSERT_TRUE(wait_until(at_corner, 10s)) << "at start-up: " << where();

  // Moved while shown, hidden and shown from the tray.
  ASSERT_TRUE(move_away()) << where();
  // The first click hides the window and the second shows it. The corner check follows the
  // showing.
  activate(*item);
  ASSERT_TRUE(wait_until([] { return !main_mapped(); }, 5s)) << "the click did not hide it";
  activate(*item);
  EXPECT_TRUE(wait_until(at_corner, 5s)) << "moved while shown: " << where();

  // Moved while hidden.
  activate(*item);
  ASSERT_TRUE(wait_until([] { return !main_mapped(); }, 5s));
  ASSERT_TRUE(move_away()) << where();
  activate(*item);
  EXPECT_TRUE(wait_until(at_corner, 5s)) << "moved while hidden: " << where();
}

// The suffixes "None" and "Openbox" name the two runs.
INSTANTIATE_TEST_SUITE_P(WindowManager, MainCorner, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "None"; });

TEST_F(TrayTest, AjustesShowsTheHiddenWindowAndSalirEndsWithCodeZero) {
  Watcher watcher;
  Process app({NIMBREL_BINARY, "--hidden"}, env());
  std::optional<std::string> item = registered(watcher);
  ASSERT_TRUE(item.has_value());
  // There is no event to wait for while the window stays hidden, so a fixed pause precedes the
  // check.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(main_mapped());

  // Entries are found by label, so the test does not depend on the ids the menu assigns.
  click_menu(*item, menu_id(*item, "Ajustes"));
  EXPECT_TRUE(wait_until(main_mapped, 5s));

  click_menu(*item, menu_id(*item, "Salir"));
  // wait_exit gives the exit code, or nothing after 10 s. Only code 0 passes.
  EXPECT_EQ(app.wait_exit(10s), std::optional<int>(0));
}

TEST_F(TrayTest, ReiniciarStartsANewProcessWithTheSameArguments) {
  Watcher watcher;
  Process app({NIMBREL_BINARY, "--hidden", "second arg"}, env());
  // The second registered() call returns at once, because the first registration is already
  // recorded.
  ASSERT_TRUE(registered(watcher).has_value());
  const std::string first = *registered(watcher);

  click_menu(first, menu_id(first, "Reiniciar"));
  EXPECT_EQ(app.wait_exit(10s), std::optional<int>(0)) << "the old process ends";

  // The restarted process has another pid and therefore registers a second item name.
  std::optional<std::string> second = registered(watcher, 2);
  ASSERT_TRUE(second.has_value()) << "the new process registers its item";
  std::optional<pid_t> pid = pid_of(watcher.registrations()[1].sender);
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(*pid, app.pid());
  // The arguments must come back unchanged, the one with a space included. argv[0] is compared
  // after canonical() so that different spellings of one path match.
  std::vector<std::string> args = cmdline_of(*pid);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(std::filesystem::canonical(args[0]), std::filesystem::canonical(NIMBREL_BINARY));
  EXPECT_EQ(args[1], "--hidden");
  EXPECT_EQ(args[2], "second arg");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(main_mapped()) << "restarted with --hidden, it stays hidden";

  // End the new process through its own menu; it is not this test's child.
  const std::string unique = watcher.registrations()[1].sender;
  click_menu(*second, menu_id(*second, "Salir"));
  if (!wait_until([&] { return !has_owner(unique); }, 10s)) {
    ::kill(*pid, SIGKILL);
    ADD_FAILURE() << "the restarted process did not end on Salir";
  }
}

// Without a tray host at start one line on stderr says so and how to reach the settings.
TEST_F(TrayTest, WatcherThatAppearsLaterOrComesBackGetsTheItem) {
  // No watcher exists yet when the program starts.
  Process app(hidden_with_log(), env());
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
  ASSERT_TRUE(wait_until([&] { return has_owner(name); }, 20s)) << "the item is on the bus without a watcher";
  // Exactly one message is expected, not one per retry.
  EXPECT_TRUE(wait_until([&] { return no_tray_lines() == 1; }, 10s)) << test::slurp(log_path());
  EXPECT_NE(test::slurp(log_path()).find("sin --hidden"), std::string::npos) << "it says how to reach the settings";
  EXPECT_TRUE(app.running()) << "no watcher is no reason to stop";

  {
    // The watcher is destroyed at the end of this block, releasing the name for `again` below.
    Watcher watcher;
    std::optional<std::string> item = registered(watcher);
    ASSERT_TRUE(item.has_value()) << "the item registers once a watcher appears";
    EXPECT_EQ(*item, name);
  }
  // The desktop's tray restarts: the new watcher gets the item too.
  Watcher again;
  std::optional<std::string> item = registered(again);
  ASSERT_TRUE(item.has_value()) << "the item registers with a watcher that comes back";
  EXPECT_EQ(*item, name);
  // Losing a watcher and gaining another adds no further message.
  EXPECT_EQ(no_tray_lines(), 1u) << "said once, at start: " << test::slurp(log_path());
}

// The backend in this process: a client on a connection of its own calls it from another
// thread while this thread runs the loop that serves it.
class InProcessTray : public ::testing::Test {
 protected:
  // Acquiring the default context makes this thread its owner for the whole test. The factory's
  // menu handler records every id it receives into factory_menu.
  void SetUp() override {
    ASSERT_NE(session(), nullptr);
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    tray = linux_backend::make_sni_tray([this](const TrayMenuEvent& e) { factory_menu.push_back(e.id); }, nullptr);
  }
  void TearDown() override {
    // The tray is destroyed while this thread still owns the context.
    tray.reset();
    g_main_context_release(nullptr);
  }

  // Calls the item from a separate connection; the reply, or the error text.
  Result<GVariant*> remote(const char* path, const char* iface, const char* method, GVariant* args) {
    // The call runs on another thread over a separate connection, while this thread pumps the loop
    // where the tray answers. A synchronous call from this thread would block the very loop that
    // must reply. ref_sink makes `args` owned here, so it outlives the job, and it is unreferenced
    // after job.get().
    const std::string dest = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    g_variant_ref_sink(args);
    // The lambda captures locals by reference. job.get() below waits for it to finish, so they
    // outlive it.
    auto job = std::async(std::launch::async, [&]() -> Result<GVariant*> {
      GError* e = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
      // MESSAGE_BUS_CONNECTION makes the new connection register with the bus, so it has a name of
      // its own and can reach the item's name.
      GDBusConnection* c = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(
                                             G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &e)
                                   : nullptr;
      g_free(address);
      if (!c) return err(e ? e->message : "no connection");
      GVariant* r = g_dbus_connection_call_sync(c, dest.c_str(), path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      g_object_unref(c);
      if (!r) {
        std::string text = e ? e->message : "?";
        if (e) g_error_free(e);
        return err(text);
      }
      return r;
    });
    // Pumps for up to 10 s until the worker's call has returned.
    pump_until([&] { return job.wait_for(0s) == std::future_status::ready; }, 10s);
    Result<GVariant*> out = job.get();
    g_variant_unref(args);
    return out;
  }

  TrayIconSpec spec() {
    // The menu has one enabled entry, "open", and one disabled entry, "off". Both handlers append
    // what they receive to the fixture's vectors.
    TrayIconSpec s;
    s.id = "nim-tray";
    s.title = "Nimbrel";
    s.tooltip = "tip";
    // A 2 x 1 image needs 2 * 1 * 4 = 8 RGBA bytes.
    s.icon = RgbaImage{2, 1, {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}};
    s.menu.items = {{"open", "Ajustes", true, ""}, {"off", "Apagado", false, ""}};
    s.on_menu = [this](const TrayMenuEvent& e) { menu.push_back(e.id); };
    s.on_icon = [this](const TrayIconEvent& e) { icon.push_back(e); };
    return s;
  }

  std::unique_ptr<Tray> tray;
  std::vector<std::string> menu, factory_menu;
  std::vector<TrayIconEvent> icon;
};

TEST_F(InProcessTray, PixmapIsArgbInNetworkByteOrder) {
  ASSERT_TRUE(tray->build_tray_icon(spec()));
  Result<GVariant*> r = remote("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_TRUE(r) << r.error();
  GVariant* boxed = nullptr;
  // Properties.Get replies with (v), and the variant holds the a(iiay) array.
  g_variant_get(*r, "(v)", &boxed);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(boxed, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // Each pixel's alpha moves to the front: RGBA 11 22 33 44 becomes 44 11 22 33.
  EXPECT_EQ(std::vector<std::uint8_t>(px, px + n),
            (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xDD, 0xAA, 0xBB, 0xCC}));
  g_variant_unref(bytes);
  g_variant_unref(boxed);
  g_variant_unref(*r);
}

TEST_F(InProcessTray, ClicksAndMenuEventsReachTheHandlers) {
  ASSERT_TRUE(tray->build_tray_icon(spec()));
  using B = TrayIconEvent::Button;
  // Each method must produce exactly one Click event with its button, state Up, the item's id and
  // the coordinates that were sent.
  for (auto [method, button] : {std::pair{"Activate", B::Left}, {"ContextMenu", B::Right},
                                {"SecondaryActivate", B::Middle}}) {
    SCOPED_TRACE(method);
    icon.clear();
    Result<GVariant*> r =
        remote("/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 7));
    ASSERT_TRUE(r) << r.error();
    g_variant_unref(*r);
    ASSERT_EQ(icon.size(), 1u);
    EXPECT_EQ(icon[0].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(icon[0].button, button);
    EXPECT_EQ(icon[0].state, TrayIconEvent::State::Up);
    EXPECT_EQ(icon[0].id, "nim-tray");
    EXPECT_EQ(icon[0].x, 5);
    EXPECT_EQ(icon[0].y, 7);
  }

  // True when the call got a reply and false when it got an error.
  auto event = [&](int id, const char* what) {
    Result<GVariant*> r = remote("/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(*r);
    return r.ok();
  };
  // "hovered" answers but records nothing, which the final check on `menu` shows.
  EXPECT_TRUE(event(1, "hovered"));
  EXPECT_TRUE(event(1, "clicked"));
  EXPECT_TRUE(event(2, "clicked")) << "a disabled item answers but does nothing";
  EXPECT_FALSE(event(9, "clicked")) << "an unknown id is an error";
  // EventGroup takes a batch of events and replies with the ids it could not find. Here id 1 is
  // handled and id 9 is returned.
  Result<GVariant*> group = remote("/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                   g_variant_new_parsed("([(1, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, "
                                                        "uint32 0)],)"));
  ASSERT_TRUE(group) << group.error();
  gchar* printed = g_variant_print(*group, FALSE);
  EXPECT_STREQ(printed, "([9],)") << "the unknown id comes back, the known one is taken";
  g_free(printed);
  g_variant_unref(*group);
  // "open" appears twice: once from the single "clicked" event and once from the group. The hover
  // and the disabled "off" entry add nothing.
  EXPECT_EQ(menu, (std::vector<std::string>{"open", "open"}));
  EXPECT_EQ(factory_menu, menu) << "the factory's handler sees every choice too";
}

TEST_F(InProcessTray, RefusesWhatItCannotShow) {
  // Two entries with the same id "a" are refused, and so is an entry with an empty id.
  EXPECT_FALSE(tray->create_menu({{"a", "A", true, ""}, {"a", "B", true, ""}}));
  EXPECT_FALSE(tray->create_menu_item("", "A", true, ""));
  TrayIconSpec bad = spec();
  // Seven bytes for a 2 x 1 image is one short of the 8 it needs.
  bad.icon.rgba.pop_back();
  EXPECT_FALSE(tray->build_tray_icon(bad));
  ASSERT_TRUE(tray->build_tray_icon(spec()));
  EXPECT_FALSE(tray->build_tray_icon(spec())) << "one icon per tray";
}

}  // namespace
}  // namespace nim
