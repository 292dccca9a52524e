// The tray as a StatusNotifierItem on the session bus, with its menu exported as
// com.canonical.dbusmenu. The item registers with org.kde.StatusNotifierWatcher each time
// a watcher appears on the bus, so a tray that starts later still shows the icon; with no
// watcher at start it says so once on stderr, and the item waits on the bus.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <set>

#include "platform/linux/backends.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/main_thread.h"

namespace nim::linux_backend {
namespace {

// Object path where the item interface is exported; hosts find it because the watcher is given the
// bus name and, by the StatusNotifierItem convention, look here.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// The watcher is reached by this well-known name, and the watch in build() follows whoever owns
// it.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Without a tray host the settings window is shown only at a start without "--hidden".
constexpr const char* kNoTrayHost =
    "nimbrel: no se encontró ninguna bandeja del sistema (StatusNotifierWatcher): el icono aparecerá cuando "
    "arranque una; hasta entonces, la ventana de ajustes se abre iniciando nimbrel sin --hidden "
    "(antes, pkill -x nimbrel)";

// Introspection data for the item; build() parses it and registers its only interface, so GDBus
// takes the method and property names and signatures from here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Introspection data for the menu object exported at kMenuPath; the item's Menu property points
// hosts to it.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// D-Bus error name sent back for any menu id outside 0..N, where N is the number of menu items.
constexpr const char* kUnknownIdError = "com.canonical.dbusmenu.Error.UnknownId";

std::string take_error_text(GError* e) { return take_error_message(e, "unknown error"); }

// An icon pixmap of the protocol: width, height, ARGB32 pixels in network byte order.
GVariant* pixmaps_of(const RgbaImage& img) {
  // Converts each RGBA pixel to ARGB; for example R=10, G=20, B=30, A=255 becomes 255, 10, 20, 30.
  // build() has already checked that the size is width*height*4, so the loop never meets a partial
  // pixel.
  std::vector<std::uint8_t> argb(img.rgba.size());
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    argb[i] = img.rgba[i + 3];
    argb[i + 1] = img.rgba[i];
    argb[i + 2] = img.rgba[i + 1];
    argb[i + 3] = img.rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // The "@ay" form takes in the floating byte array, and the whole a(iiay) holds a single pixmap
  // of the icon's own size.
  g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(img.width), static_cast<gint32>(img.height), bytes);
  return g_variant_builder_end(&b);
}

// An empty a(iiay), used for pixmap slots that this tray never fills.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Tray backend that exposes one icon and one flat menu over D-Bus; it runs on the main thread, and
// every GDBus callback gets `this` as its user data.
class SniTray final : public Tray {
 public:
  // Only stores the extra handlers; nothing touches the bus until build_tray_icon succeeds.
  SniTray(TrayMenuHandler on_menu, TrayIconHandler on_icon)
      : extra_menu_handler_(std::move(on_menu)), extra_icon_handler_(std::move(on_icon)) {}

  // Stops the watch before unregistering, so no watcher callback can arrive with a pointer to an
  // object that is going away; connection_ is released after this body by its own holder.
  ~SniTray() override {
    // The icon lives as long as the process; this runs only when the shell is torn down.
    if (!connection_) return;
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (item_reg_) g_dbus_connection_unregister_object(connection_.get(), item_reg_);
    if (menu_reg_) g_dbus_connection_unregister_object(connection_.get(), menu_reg_);
  }

  // Only checks the id; duplicate ids are caught when the items are grouped by create_menu.
  Result<MenuItem> create_menu_item(const std::string& id, const std::string& label, bool enabled,
                                    const std::string& accelerator) override {
    if (id.empty()) return err("menu item id is empty");
    return MenuItem{id, label, enabled, accelerator};
  }

  // Ids must be unique because a click is reported by item id; items "a", "b", "a" fail at the
  // second "a".
  Result<Menu> create_menu(std::vector<MenuItem> items) override {
    std::set<std::string> seen;
    for (const MenuItem& item : items)
      if (!seen.insert(item.id).second) return err("duplicate menu item id: " + item.id);
    return Menu{std::move(items)};
  }

  Status build_tray_icon(const TrayIconSpec& spec) override {
    Status out = ok();
    // build runs on the main thread, and `out` is captured by reference to carry its status back;
    // if the hop itself fails, that status is returned and `out` is never read.
    if (Status ran = run_on_main([&] { out = build(spec); }); !ran) return ran;
    return out;
  }

 private:
  Status build(const TrayIconSpec& spec) {
    // A set connection_ marks the icon as built, so a second call is refused even when the first
    // one failed after connecting.
    if (connection_) return err("the tray icon is already built");
    const RgbaImage& img = spec.icon;
    // For example, a 16x16 icon needs exactly 1024 RGBA bytes; pixmaps_of relies on this check.
    if (img.width == 0 || img.height == 0 ||
        img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
      return err("invalid tray icon image");
    // The property getters and click handlers read this copy for the rest of the tray's life.
    spec_ = spec;

    GError* e = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!c) return err("failed to connect to the session bus: " + take_error_text(e));
    connection_.reset(c);

    // The parsed node infos only have to live through the registrations below; each XML string has
    // a single interface, which is interfaces[0].
    const GDBusNodeInfoPtr item_node(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
    const GDBusNodeInfoPtr menu_node(g_dbus_node_info_new_for_xml(kMenuXml, nullptr));
    const GDBusInterfaceVTable& item_vtable = guarded_vtable<&SniTray::item_method, &SniTray::item_property>();
    const GDBusInterfaceVTable& menu_vtable = guarded_vtable<&SniTray::menu_method, &SniTray::menu_property>();
    // `this` is the user data, so the callbacks cast it back. The menu is registered only when the
    // item succeeded, which leaves at most one error in e.
    item_reg_ = g_dbus_connection_register_object(c, kItemPath, item_node->interfaces[0], &item_vtable, this,
                                                  nullptr, &e);
    if (item_reg_)
      menu_reg_ = g_dbus_connection_register_object(c, kMenuPath, menu_node->interfaces[0], &menu_vtable, this,
                                                    nullptr, &e);
    if (!item_reg_ || !menu_reg_) return err("failed to export the tray icon: " + take_error_text(e));

    // Own the item's name at once, so the name is there before any watcher hears of it.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Flags 0 asks for the name without replacing an existing owner or allowing replacement.
    const GVariantPtr reply(g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e));
    if (!reply) return err("failed to own " + bus_name_ + ": " + take_error_text(e));
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // The D-Bus replies 2 (queued) and 3 (exists) both mean another connection holds the name.
    if (answer != 1 && answer != 4)  // primary owner, or already owner
      return err("failed to own " + bus_name_ + ": the name is taken");

    // Announces the root layout (parent 0) at revision_; nothing here changes revision_, so every
    // layout reports 1.
    g_dbus_connection_emit_signal(c, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    // Started only after the name is owned and the objects are exported. GDBus calls exactly one
    // of the two handlers first, and watcher_appeared again each time a watcher takes the name.
    watch_id_ = g_bus_watch_name_on_connection(c, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &SniTray::watcher_appeared, &SniTray::watcher_vanished, this,
                                               nullptr);
    return ok();
  }

  // A method table whose entries catch what the methods throw: they are called from GDBus,
  // and nothing may unwind into it. A call that fails so goes unanswered and is logged.
  template <GDBusInterfaceMethodCallFunc Method, GDBusInterfaceGetPropertyFunc Property>
  static const GDBusInterfaceVTable& guarded_vtable() {
    // One table per Method/Property pair, built once as a function-local static. The unary plus
    // turns each captureless lambda into the C function pointer GDBus expects.
    static const GDBusInterfaceVTable table = {
        +[](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          guarded("a tray call", [&] { Method(c, sender, path, iface, method, params, invocation, self); });
        },
        +[](GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface, const gchar* name,
            GError** error, gpointer self) {
          // When the property getter throws, nullptr is returned in its place.
          return guarded("a tray property", static_cast<GVariant*>(nullptr),
                         [&] { return Property(c, sender, path, iface, name, error, self); });
        },
        nullptr,
        {}};
    return table;
  }

  // Runs for every watcher that appears, so the item registers again after a panel restarts.
  static void watcher_appeared(GDBusConnection* c, const gchar*, const gchar* owner, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // From here on, a later vanish prints nothing.
    tray->watch_answered_ = true;
    // Nothing to do when the watcher refuses: the icon is simply not shown by that tray.
    g_dbus_connection_call(c, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }

  // The watch's first answer tells whether a tray host runs at start; a watcher that goes
  // away later (a panel restarting) is no news for the user.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    // A vanish that comes before any appearance means no tray host was running when the watch
    // began; the message is printed only in that case.
    auto* tray = static_cast<SniTray*>(self);
    if (!tray->watch_answered_) std::fprintf(stderr, "%s\n", kNoTrayHost);
    tray->watch_answered_ = true;
  }

  // --- org.kde.StatusNotifierItem ---------------------------------------------------------

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer self) {
    // Answers from spec_ and fixed values; Status is always "Active", and the icon is given only
    // as pixels.
    auto* tray = static_cast<SniTray*>(self);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->spec_.id.c_str());
    if (p == "Title") return g_variant_new_string(tray->spec_.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The pixmap is rebuilt from spec_.icon on every read, without caching.
    if (p == "IconPixmap") return pixmaps_of(tray->spec_.icon);
    // The empty strings and pixmap arrays tell hosts there is no named, overlay or attention icon,
    // leaving IconPixmap as the only image.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->spec_.tooltip.c_str(), "");
    // When true, hosts show the menu on a left click instead of calling Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->spec_.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Fallback for any name not matched above.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void item_method(GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string m = method;
    // Scroll gets an empty reply and no event.
    if (m == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // ContextMenu, Activate and SecondaryActivate all take (ii), so a single parse serves all
    // three.
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    // Each call gives a single Up click; no Down event is produced.
    event.state = TrayIconEvent::State::Up;
    event.id = tray->spec_.id;
    event.x = x;
    event.y = y;
    // Activate is the primary (left) click, SecondaryActivate the middle click; ContextMenu
    // is the right click, whose menu the host shows from the exported dbusmenu.
    event.button = m == "Activate"            ? TrayIconEvent::Button::Left
                   : m == "SecondaryActivate" ? TrayIconEvent::Button::Middle
                                              : TrayIconEvent::Button::Right;
    // Answered and flushed before the handlers run; the reason is given at reply_then.
    reply_then(c, invocation, nullptr);
    tray->deliver(event);
  }

  // --- com.canonical.dbusmenu -------------------------------------------------------------

  // Item ids of the protocol: 0 is the root, the menu's items are 1, 2, ... in order.
  const MenuItem* item_at(gint32 id) const {
    // With 3 items, ids 1..3 map to indexes 0..2; ids 0, 4 and any negative id give nullptr.
    if (id < 1 || static_cast<std::size_t>(id) > spec_.menu.items.size()) return nullptr;
    return &spec_.menu.items[static_cast<std::size_t>(id - 1)];
  }
  // The root 0 is known even though no MenuItem stands behind it.
  bool known(gint32 id) const { return id == 0 || item_at(id); }

  // The properties of one entry, filtered by `names` (all when empty).
  GVariant* properties_of(gint32 id, const std::set<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // An empty set means the caller asked for every property.
    auto want = [&](const char* n) { return names.empty() || names.count(n); };
    if (id == 0) {
      // The root's only property; "submenu" tells the host that it has children to show.
      if (want("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const MenuItem* item = item_at(id)) {
      if (want("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
      if (want("label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item->label.c_str()));
      if (want("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
      if (want("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Only the root has children, and items are leaves. depth -1 means no limit and 0 means no
  // children; for example GetLayout(0, 1) gives the root plus each item built with depth 0.
  GVariant* layout_of(gint32 id, gint32 depth, const std::set<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (gint32 child = 1; child <= static_cast<gint32>(spec_.menu.items.size()); ++child)
        g_variant_builder_add(&children, "v", layout_of(child, depth - 1, names));
    return g_variant_new("(i@a{sv}@av)", id, properties_of(id, names), g_variant_builder_end(&children));
  }

  // Copies the borrowed strings into a set, so repeated names merge into one.
  static std::set<std::string> names_of(GVariant* strv) {
    std::set<std::string> out;
    GVariantIter it;
    const gchar* s;
    g_variant_iter_init(&it, strv);
    while (g_variant_iter_next(&it, "&s", &s)) out.insert(s);
    return out;
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer) {
    const std::string p = name;
    // Reports version 3 of the dbusmenu protocol.
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void menu_method(GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string m = method;
    if (m == "GetLayout") {
      // The defaults are overwritten by g_variant_get; the names array is released by the
      // temporary holder once names_of has copied it.
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const std::set<std::string> wanted = names_of(GVariantPtr(names).get());
      // An unknown parent gets UnknownId; asking for an item id returns that item alone, since
      // items have no children.
      if (!tray->known(parent)) return unknown_id(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", tray->revision_, tray->layout_of(parent, depth, wanted)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      // These holders release both arrays when this branch ends.
      const GVariantPtr owned_ids(ids), owned_names(names);
      const std::set<std::string> wanted = names_of(names);
      std::vector<gint32> list;
      GVariantIter it;
      gint32 id;
      g_variant_iter_init(&it, ids);
      while (g_variant_iter_next(&it, "i", &id)) list.push_back(id);
      // An empty id list means every entry; with 2 items it becomes 0, 1, 2.
      if (list.empty())
        for (gint32 i = 0; i <= static_cast<gint32>(tray->spec_.menu.items.size()); ++i) list.push_back(i);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 i : list)
        if (tray->known(i)) g_variant_builder_add(&b, "(i@a{sv})", i, tray->properties_of(i, wanted));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!tray->known(id)) return unknown_id(invocation, id);
      // The dictionary is narrowed to one name. A name the entry lacks, such as "label" on the
      // root, makes the lookup come back empty.
      const GVariantPtr props = sink_variant(tray->properties_of(id, {name}));
      const GVariantPtr value(g_variant_lookup_value(props.get(), name, nullptr));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                   name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      // Data and timestamp are skipped by passing nullptr.
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!tray->known(id)) return unknown_id(invocation, id);
      const std::string what = event_id;
      // Every event type is answered, but only "clicked" acts, and only after the reply has been
      // flushed.
      reply_then(c, invocation, nullptr);
      if (what == "clicked") tray->click(id);
    } else if (m == "EventGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      const GVariantIterPtr it(iter);
      std::vector<gint32> clicked;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event_id;
      std::size_t events = 0, unknown = 0;
      // Counts events and unknown ids so that a group made entirely of unknown ids can be refused
      // as a whole.
      while (g_variant_iter_next(it.get(), "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        ++events;
        if (!tray->known(id)) {
          ++unknown;
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string(event_id) == "clicked") {
          clicked.push_back(id);
        }
      }
      GVariant* errs = g_variant_builder_end(&errors);
      // An error only when every event's id is unknown, e.g. ids 7 and 9 with 2 items. An empty
      // group gets an empty idErrors reply, and a mixed group gets the unknown ids listed.
      if (events > 0 && unknown == events) {
        // The built idErrors array goes unused here, so it is sunk and released.
        sink_variant(errs).reset();
        g_dbus_method_invocation_return_dbus_error(invocation, kUnknownIdError, "no known id in the event group");
        return;
      }
      reply_then(c, invocation, g_variant_new("(@ai)", errs));
      // Clicks run in the group's order, after the reply has gone out.
      for (gint32 i : clicked) tray->click(i);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!tray->known(id)) return unknown_id(invocation, id);
      // FALSE because the layout never changes, so the host never has to fetch it again.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(ai)", &iter);
      const GVariantIterPtr it(iter);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      while (g_variant_iter_next(it.get(), "i", &id))
        if (!tray->known(id)) g_variant_builder_add(&errors, "i", id);
      // updatesNeeded is always empty; unknown ids only appear in idErrors, even when all of them
      // are unknown.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_builder_end(&errors)));
    } else {
      // Any method name not handled above.
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  // The message is just the id as decimal text.
  static void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_dbus_error(invocation, kUnknownIdError, std::to_string(id).c_str());
  }

  // Answers the caller before the handler runs: a handler may restart or end the process.
  static void reply_then(GDBusConnection* c, GDBusMethodInvocation* invocation, GVariant* value) {
    // The invocation takes in a floating value; nullptr sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, value);
    // Blocks until the reply has been written, so the caller gets it even if the handler that
    // follows ends the process.
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }

  // Menu clicks come here by protocol id; out-of-range ids and disabled items do nothing.
  void click(gint32 id) {
    const MenuItem* item = item_at(id);
    if (!item || !item->enabled) return;
    TrayMenuEvent event{item->id};
    // The settings' handler runs first, then the one given to make_sni_tray; each is called only
    // if it is set.
    if (spec_.on_menu) spec_.on_menu(event);
    if (extra_menu_handler_) extra_menu_handler_(event);
  }

  void deliver(const TrayIconEvent& event) {
    // Same order as click: the settings' handler first, then the extra one.
    if (spec_.on_icon) spec_.on_icon(event);
    if (extra_icon_handler_) extra_icon_handler_(event);
  }

  // Set at construction and called alongside spec_'s handlers.
  TrayMenuHandler extra_menu_handler_;
  TrayIconHandler extra_icon_handler_;
  // Copied in build(); empty until then.
  TrayIconSpec spec_;
  // Set on the first build attempt; the destructor does nothing while it is empty.
  GObjectPtr<GDBusConnection> connection_;
  // Zero means not registered or not watching, which the destructor checks for.
  guint item_reg_ = 0, menu_reg_ = 0, watch_id_ = 0;
  // False until the first watcher callback, so the missing-host message is printed at most once.
  bool watch_answered_ = false;
  // Revision sent in LayoutUpdated and GetLayout.
  guint32 revision_ = 1;
  // Owned in build() and given to each watcher at registration.
  std::string bus_name_;
};

}  // namespace

// The handlers given here see every event as well as the handlers of the icon's settings.
std::unique_ptr<Tray> make_sni_tray(TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  // The extra handlers are stored, and nothing is exported until build_tray_icon is called.
  return std::make_unique<SniTray>(std::move(on_menu), std::move(on_icon));
}

}  // namespace nim::linux_backend
