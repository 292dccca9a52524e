// The shell in the real web view under Xvfb: a GtkShell runs in this process on a thread of
// its own (its GTK main loop), and the tests drive the two pages by running script in them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "platform/linux/x11.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/events.h"
#include "app/handlers.h"
#include "app/windows.h"
#include "integration/support/page_script.h"
#include "integration/support/x11_probe.h"
#include "integration/support/shell_thread.h"
#include "platform/linux/drawing_mode.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/window_host.h"
#include "settings/settings.h"
#include "shell/context.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using linux_backend::GtkShell;
using linux_backend::run_on_main;

// One shell per test process (ctest runs every test in a process of its own).
class ShellUnderTest {
 public:
  static ShellUnderTest& get() {
    // A function-local static is initialised exactly once, even with concurrent callers. The first
    // test's `SetUp` builds it, which starts the shell.
    static ShellUnderTest* instance = new ShellUnderTest();  // lives until the process ends
    return *instance;
  }

  GtkShell& shell() { return *shell_; }

  Result<Json> run_js(const std::string& label, const std::string& body) {
    return run_page_script(*shell_, label, body);
  }

  // Waits until both pages have loaded and have their bridge.
  void wait_for_pages() {
    // Each page gets up to 20 s. An ASSERT here only leaves this function, so `Shell::SetUp` wraps
    // the call in `ASSERT_NO_FATAL_FAILURE` to stop the test.
    for (const char* label : {"main", "tooltip"}) {
      ASSERT_TRUE(wait_until(
          [&] {
            Result<Json> r = run_js(label, "return document.readyState === 'complete' && !!window.__nimbrel;");
            return r && *r == Json(true);
          },
          20s))
          << label;
    }
  }

  std::vector<std::pair<std::string, std::string>> listens() {
    // The listen handler appends from the shell's thread, so the list is copied under the lock.
    std::lock_guard lock(mutex_);
    return listens_;
  }

  const std::string& home() const { return home_.path(); }
  // What the desktop's default handler for web, mail and telephone links was started with.
  std::string opened_log() const { return home_.path() + "/opened.log"; }

 private:
  // A default handler of our own for http, https, mailto and tel: it appends its argument
  // to opened.log.
  void install_recording_browser() {
    // These directories match the `XDG_DATA_HOME` and `XDG_CONFIG_HOME` values that the
    // constructor sets under `home_`.
    const std::string apps = home_.path() + "/data/applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(home_.path() + "/config");
    const std::string recorder = home_.path() + "/record-url";
    // A shell script that appends its first argument as one line to the log. The log path is
    // single-quoted in the script.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log() << "'\n";
    // `owner_all` makes the script executable.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    // `%u` in `Exec` passes the link's address as the script's single argument.
    std::ofstream(apps + "/nim-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;\n";
    // `mimeapps.list` in the config directory makes the recorder the default for all four schemes.
    std::ofstream(home_.path() + "/config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=nim-recorder.desktop\n"
           "x-scheme-handler/https=nim-recorder.desktop\nx-scheme-handler/mailto=nim-recorder.desktop\n"
           "x-scheme-handler/tel=nim-recorder.desktop\n";
  }

  ShellUnderTest() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() + "/data").c_str(), 1);
    install_recording_browser();
    shell_ = std::make_unique<GtkShell>(std::vector<std::string>{"nimbrel", "--hidden"});
    shell_->register_link_opener(true);
    shell_->register_process_control();
    shell_->set_command_dispatcher(dispatch_command);
    shell_->add_window_event_handler(on_window_event);
    // One call that succeeds and one that names no command; the start-calls test expects only the
    // first to appear on the bridge.
    shell_->set_page_start_calls({"get_settings", "no_such_command"});
    // `ready` is captured by reference in the hook. That is only valid because the constructor
    // either sees it set or aborts, and never returns while the hook could still run.
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    shell_->set_setup_hook([&](App& app) {
      // Records each page listen as (window label, event name); the status test waits on this to
      // know both pages subscribed.
      app.add_page_listen_handler([this](App&, const std::string& label, const std::string& event) {
        std::lock_guard lock(mutex_);
        listens_.emplace_back(label, event);
      });
      ready.set_value();
      return ok();
    });
    run_shell_on_own_thread(shell_.get());
    // Without a running shell no test can proceed, so the process aborts instead of failing one
    // test.
    if (started.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "the shell did not start\n");
      std::abort();
    }
  }

  TempDir home_;
  std::unique_ptr<GtkShell> shell_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> listens_;
};

class Shell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(env().wait_for_pages()); }
  ShellUnderTest& env() { return ShellUnderTest::get(); }
  Result<Json> js(const std::string& label, const std::string& body) { return env().run_js(label, body); }
};

// A page call's outcome as the page sees it: {ok: value} or {error: text, type}.
std::string call_script(const std::string& name, const std::string& args_js) {
  // `to_json_text` turns the command name into a quoted literal, while `args_js` is spliced in as
  // a raw JavaScript expression. A rejection is caught and returned with its `typeof`, so each
  // case can check that the rejection value is a string.
  return "try { return {ok: await window.__nimbrel.invoke(" + to_json_text(Json(name)) + ", " + args_js +
         ")}; } catch (e) { return {error: e, type: typeof e}; }";
}

TEST_F(Shell, EachPageLoadsItsScriptAndStyleFromTheOwnOriginAndKnowsItsLabelAndWindow) {
  for (const char* label : {"main", "tooltip"}) {
    SCOPED_TRACE(label);
    Result<Json> r = js(label, R"(
      const script = document.querySelector('script[type=module]');
      await import(script.src);  // settles only once the module has loaded and run
      const sheet = Array.from(document.styleSheets).find((s) => s.href);
      return {origin: location.origin, script: script.src, sheet: sheet ? sheet.href : null,
              rules: sheet ? sheet.cssRules.length : 0, label: window.__nimbrel.label,
              platform: window.__nimbrel.platform, frozen: Object.isFrozen(window.__nimbrel),
              opaque: document.documentElement.classList.contains('nim-opaque')};
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["origin"], "nimbrel://localhost");
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ((*r)["script"].get<std::string>().rfind("nimbrel://localhost/assets/", 0), 0u) << *r;
    EXPECT_EQ((*r)["sheet"].get<std::string>().rfind("nimbrel://localhost/assets/", 0), 0u) << *r;
    // A nonzero rule count shows the stylesheet actually loaded and was not just linked.
    EXPECT_GT((*r)["rules"].get<int>(), 0);
    EXPECT_EQ((*r)["label"], label);
    EXPECT_EQ((*r)["platform"], "linux");
    EXPECT_EQ((*r)["frozen"], true);
    // Xvfb alone composites nothing: the page is told its window shows opaque.
    EXPECT_EQ((*r)["opaque"], true);
  }
}

TEST_F(Shell, EachPageFindsTheStartCallsAnsweredOnItsBridge) {
  for (const char* label : {"main", "tooltip"}) {
    SCOPED_TRACE(label);
    Result<Json> r = js(label, "const start = window.__nimbrel.start; return {start, frozen: Object.isFrozen(start)};");
    ASSERT_TRUE(r) << r.error();
    // The shell started without a settings file; a call that fails (no such command) is left out.
    EXPECT_EQ((*r)["start"], Json({{"get_settings", Json::parse(settings_to_json(default_settings()))}}));
    EXPECT_EQ((*r)["frozen"], true);
  }
}

TEST_F(Shell, CommandsAnswerAsResolvedOrRejectedPromises) {
  struct Case {
    std::string name, args;
    Json expected;  // {ok: ...} or {error: ..., type: "string"}
  };
  // Must equal what `get_settings` returns for a shell started without a settings file.
  const Json defaults = {{"api_key", ""},           {"target_lang", "Inglés"},   {"tone", "casual"},
                         {"read_lang", "Español"},  {"hotkey_write", "ctrl+alt+t"}, {"hotkey_read", "ctrl+alt+s"},
                         {"enabled", true}};
  const std::vector<Case> cases = {
      {"get_settings", "{}", {{"ok", defaults}}},
      {"resize_tooltip",
       "{height: 'x'}",
       {{"error", "invalid args `height` for command `resize_tooltip`: invalid type: string \"x\", expected f64"},
        {"type", "string"}}},
      {"resize_tooltip",
       "{}",
       {{"error", "invalid args `height` for command `resize_tooltip`: command resize_tooltip missing required key height"},
        {"type", "string"}}},
      {"resize_tooltip",
       "new Uint8Array([1, 2])",
       {{"error", "invalid args `height` for command `resize_tooltip`: command resize_tooltip expected a value for key "
                  "height but the IPC call used a bytes payload"},
        {"type", "string"}}},
      {"Get_settings", "{}", {{"error", "Command Get_settings not found"}, {"type", "string"}}},
      {"app.version", "{}", {{"ok", "2.1.0"}}},
      {"window.hide", "{}", {{"error", "Command window.hide not allowed by ACL"}, {"type", "string"}}},
      {"window.set_position", "{x: 0, y: 0}",
       {{"error", "Command window.set_position not allowed by ACL"}, {"type", "string"}}},
      {"global_shortcut.register", "{shortcut: 'ctrl+alt+q'}",
       {{"error", "Command global_shortcut.register not allowed by ACL"}, {"type", "string"}}},
      // Granted, but this shell has no such operation.
      {"window.title", "{}", {{"error", "Command window.title not found"}, {"type", "string"}}},
      {"event.listen", "{event: 'bad name!'}",
       {{"error", "only alphanumeric, '-', '/', ':' and '_' are permitted in event names"}, {"type", "string"}}},
      {"event.listen", "{}",
       {{"error", "invalid args `event` for command `event.listen`: command event.listen missing required key event"},
        {"type", "string"}}},
      {"opener.open_url", "{url: 'file:///etc/passwd'}",
       {{"error", "Not allowed to open url file:///etc/passwd"}, {"type", "string"}}},
  };
  // Every case is run on both pages with the same expectations, so the two windows must answer
  // identically.
  for (const char* label : {"main", "tooltip"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(label) + " " + c.name + " " + c.args);
      Result<Json> r = js(label, call_script(c.name, c.args));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(Shell, StatusReachesBothPagesAndTheTooltipOnlyItsWindowInOrder) {
  // Two listens per page, which makes the four entries awaited below.
  const std::string subscribe = R"(
    window.__got = [];
    await window.__nimbrel.listen('nim-status', (e) => window.__got.push(e));
    await window.__nimbrel.listen('nim-tooltip', (e) => window.__got.push(e));
    return true;
  )";
  for (const char* label : {"main", "tooltip"}) ASSERT_TRUE(js(label, subscribe)) << label;
  // Emitting before the shell has registered all four listens could lose events, so the test waits
  // for them first.
  ASSERT_TRUE(wait_until([&] { return env().listens().size() >= 4; }, 5s));
  const auto listens = env().listens();
  EXPECT_NE(std::find(listens.begin(), listens.end(), std::make_pair(std::string("main"), std::string("nim-status"))),
            listens.end());

  // A quote, a backslash, a newline and non-ASCII characters, to check that the payload survives
  // encoding intact.
  const std::string tricky = "comillas \" barra \\ salto\nfin ✓";
  emit_status(env().shell(), "busy", "Capturando texto…");
  emit_status(env().shell(), "ready", tricky);
  show_tooltip(env().shell(), 300, 200, "Español", "hola");
  (void)env().shell().window("tooltip")->hide();

  const Json status1 = {{"event", "nim-status"}, {"payload", {{"state", "busy"}, {"message", "Capturando texto…"}}}};
  const Json status2 = {{"event", "nim-status"}, {"payload", {{"state", "ready"}, {"message", tricky}}}};
  const Json tooltip = {{"event", "nim-tooltip"}, {"payload", {{"lang", "Español"}, {"text", "hola"}}}};
  // The tooltip alone receives `nim-tooltip`; both pages receive the two statuses, in emit order.
  const std::map<std::string, Json> expected = {{"main", Json::array({status1, status2})},
                                                {"tooltip", Json::array({status1, status2, tooltip})}};
  for (const auto& [label, want] : expected) {
    SCOPED_TRACE(label);
    Json got;
    wait_until(
        [&] {
          Result<Json> r = js(label, "return window.__got;");
          if (r) got = *r;
          return r && got.size() >= want.size();
        },
        5s);
    // Once the expected count is reached, the test waits 200 ms and reads again, so an extra or
    // duplicate event would make the list unequal.
    std::this_thread::sleep_for(200ms);  // nothing more arrives
    Result<Json> r = js(label, "return window.__got;");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }

  // After unlisten the page gets nothing more.
  ASSERT_TRUE(js("main", R"(
    window.__late = [];
    const stop = await window.__nimbrel.listen('nim-status', (e) => window.__late.push(e));
    await stop();
    return true;
  )"));
  // The listener was stopped before this emit; the 300 ms pause gives a late delivery time to show
  // up.
  emit_status(env().shell(), "error", "tarde");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(js("main", "return window.__late.length;").value(), Json(0));
}

TEST_F(Shell, NavigationAwayNewWindowsAndFileDropsAreRefused) {
  // `window.open` must return null when refused. After 500 ms the page must still be at its own
  // index, not the assigned address.
  Result<Json> r = js("main", R"(
    const opened = window.open('http://127.0.0.1:9/', '_blank');
    location.href = 'http://127.0.0.1:9/elsewhere';
    await new Promise((done) => setTimeout(done, 500));
    return {opened: opened === null, href: location.href};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["opened"], true);
  EXPECT_EQ((*r)["href"], "nimbrel://localhost/index.html");

  // No view is a drop site, so files dragged onto a window go nowhere.
  for (const char* label : {"main", "tooltip"}) {
    bool drop_site = true;
    ASSERT_TRUE(run_on_main([&] {
      std::shared_ptr<linux_backend::GtkWindowHost> host = env().shell().window_host(label);
      // A view counts as a drop site when it carries the "gtk-drag-dest" object data. The lookup
      // runs on the GTK thread through `run_on_main`.
      drop_site = host && g_object_get_data(G_OBJECT(host->view()), "gtk-drag-dest") != nullptr;
    }));
    EXPECT_FALSE(drop_site) << label;
  }
}

// Under Xvfb on a machine without a GPU, GL is Mesa's software rasteriser: the views draw
// without compositing, so no backdrop filter is drawn, and the open select panel must hide
// the rows behind it with its own fill.
TEST_F(Shell, WithoutAGpuTheViewsDrawFlatAndTheSelectPanelStaysLegible) {
  // The test is skipped if any device lacks the software-renderer extension and also has a render
  // node.
  for (const linux_backend::GlDevice& d : linux_backend::list_gl_devices()) {
    if (d.extensions.find("EGL_MESA_device_software") == std::string::npos && !d.render_node.empty())
      GTEST_SKIP() << "this machine has a GPU: " << d.render_node;
  }
  const char* flat = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // Expects the variable to read "1" in this process; if it is unset, the empty string makes the
  // check fail.
  EXPECT_STREQ(flat ? flat : "", "1");
  for (const char* label : {"main", "tooltip"}) {
    EXPECT_EQ(js(label, "return document.documentElement.classList.contains('nim-flat');").value(), Json(true))
        << label;
  }
  // Polls up to 200 × 25 ms = 5 s for the trigger and then for the panel, and reads the panel's
  // background colour as numbers. An `rgb()` value has no fourth number, so it counts as alpha 1.
  // The mousedown on the body closes the panel again.
  Result<Json> alpha = js("main", R"(
    for (let i = 0; i < 200 && !document.querySelector('.cs-trigger'); ++i) await new Promise((r) => setTimeout(r, 25));
    document.querySelector('.cs-trigger').click();
    for (let i = 0; i < 200 && !document.querySelector('.cs-panel'); ++i) await new Promise((r) => setTimeout(r, 25));
    const c = getComputedStyle(document.querySelector('.cs-panel')).backgroundColor.match(/[\d.]+/g).map(Number);
    document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    return c.length > 3 ? c[3] : 1;
  )");
  ASSERT_TRUE(alpha) << alpha.error();
  EXPECT_GE(alpha->get<double>(), 0.9);
}

// A missing log file gives an empty vector, which is what the wait below sees before the first
// link is opened.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Shell, LinkClicksThatOpenANewWindowGoToTheDefaultHandler) {
  // Each click: a link with the given target and address, clicked with the given keys.
  const std::string click = R"(
    const [href, target, keys] = [args.href, args.target, args.keys];
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    const inner = document.createElement('span');
    inner.textContent = 'link';
    a.appendChild(inner);
    document.body.appendChild(a);
    const e = new MouseEvent('click', {bubbles: true, cancelable: true, button: 0,
      ctrlKey: keys.includes('ctrl'), shiftKey: keys.includes('shift'), altKey: keys.includes('alt')});
    inner.dispatchEvent(e);
    a.remove();
    return {prevented: e.defaultPrevented, href: location.href};
  )";
  struct Case {
    std::string href, target, keys;
    bool handed;
  };
  // Handed over: `_blank`, or ctrl or shift with no target. Not handed over: `_blank` with alt, a
  // plain click, and a scheme the recorder does not handle.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:9/app/apikey", "_blank", "", true},
      {"mailto:someone@example.com", "_blank", "", true},
      {"http://127.0.0.1:9/ctrl", "", "ctrl", true},
      {"http://127.0.0.1:9/shift", "", "shift", true},
      {"http://127.0.0.1:9/alt", "_blank", "alt", false},
      {"http://127.0.0.1:9/plain", "", "", false},
      {"ftp://127.0.0.1:9/file", "_blank", "", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href + " " + c.keys);
    const std::string body = "const args = " + to_json_text(Json{{"href", c.href}, {"target", c.target}, {"keys", c.keys}}) +
                             ";\n" + click;
    Result<Json> r = js("main", body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["prevented"], c.handed);
    if (c.handed) expected.push_back(c.href);
  }
  // Waits up to 10 s for the expected number of lines, then 500 ms more. Exact equality checks the
  // order and that no refused link was opened.
  EXPECT_TRUE(wait_until([&] { return read_lines(env().opened_log()).size() >= expected.size(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_lines(env().opened_log()), expected);
  // The page stayed where it was.
  EXPECT_EQ(js("main", "return location.href;").value(), Json("nimbrel://localhost/index.html"));
}

// The X11 side under a window manager that reparents: client windows found by WM_NAME at
// any depth, their place in root coordinates, and who has the keyboard focus.
class X11 {
 public:
  // `id` is the X window, `viewable` its map state, and `x`/`y` its position in root coordinates.
  struct Client {
    unsigned long id = 0;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  X11() : display_(testing_support::open_probe_display()), dpy_(display_.get()) {}
  Display* dpy() const { return dpy_; }

  void warp_pointer(int x, int y) {
    // Moves the pointer to absolute root coordinates. `XSync` makes sure the server has moved it
    // before the shell reads the cursor position.
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  // The program's window titled `name`: the one with size hints (GTK's leader has none).
  std::optional<Client> client(const std::string& name) { return find(DefaultRootWindow(dpy_), name, 0); }

  // The client window that holds the input focus, or one of its ancestors; 0 for none.
  unsigned long focus() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    // Both `None` and `PointerRoot` are reported as 0, meaning no window has the focus.
    return (focus == None || focus == PointerRoot) ? 0 : focus;
  }

  // Whether the focus window is `w` or inside it.
  bool focus_in(unsigned long w) {
    ::Window f = focus();
    const ::Window root = DefaultRootWindow(dpy_);
    // Walks up through the parents from the focus window until it reaches the root. A failed
    // `XQueryTree` counts as not inside.
    while (f && f != root) {
      if (f == w) return true;
      ::Window r = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, f, &r, &parent, &children, &n)) return false;
      if (children) XFree(children);
      f = parent;
    }
    return false;
  }

 private:
  // Depth-first search from the root, whose own name is not checked. A window matches when its
  // `WM_NAME` equals `name` and its normal hints include a minimum size.
  std::optional<Client> find(::Window w, const std::string& name, int depth) {
    char* title = nullptr;
    if (depth > 0 && XFetchName(dpy_, w, &title) && title) {
      const bool same = name == title;
      XFree(title);
      XSizeHints hints;
      long supplied = 0;
      if (same && XGetWMNormalHints(dpy_, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        Client c;
        c.id = w;
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy_, w, &a)) {
          c.viewable = a.map_state == IsViewable;
          c.width = a.width;
          c.height = a.height;
          ::Window child;
          // Translates the window's origin to root coordinates, because a reparenting window
          // manager makes the window's own position relative to its frame.
          XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &c.x, &c.y, &child);
        }
        return c;
      }
    }
    // Searches no deeper than three levels below the root.
    if (depth >= 3) return std::nullopt;
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &children, &n)) return std::nullopt;
    std::optional<Client> out;
    // The loop stops at the first match.
    for (unsigned i = 0; i < n && !out; ++i) out = find(children[i], name, depth + 1);
    if (children) XFree(children);
    return out;
  }

  testing_support::ProbeDisplay display_;
  Display* dpy_;
};

TEST_F(Shell, TooltipShowsBesideThePointerWithoutTakingTheFocus) {
  X11 x;
  ASSERT_TRUE(x.dpy());
  // A window manager decides who gets the focus when a window maps.
  WindowManager wm;
  ASSERT_TRUE(wm.ready());

  show_main_window(env().shell());
  std::optional<X11::Client> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = x.client("Nimbrel");
        return main && main->viewable && x.focus_in(main->id);
      },
      10s))
      << "the settings window did not come up with the focus";

  // With the pointer at (600, 400), the tooltip is expected at (614, 418): 14 px right and 18 px
  // below.
  x.warp_pointer(600, 400);
  Result<PointerPosition> p = env().shell().cursor_position();
  ASSERT_TRUE(p);
  show_tooltip(env().shell(), p->x, p->y, "Español", "hola");
  std::optional<X11::Client> tip;
  ASSERT_TRUE(wait_until(
      [&] {
        tip = x.client("Nimbrel Tooltip");
        return tip && tip->viewable && tip->x == 614 && tip->y == 418;
      },
      10s))
      << (tip ? std::to_string(tip->x) + "," + std::to_string(tip->y) : "no tooltip window");
  // Gives the window manager 700 ms to move the focus, so a late focus change is caught by the
  // checks below.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(x.focus_in(main->id)) << "the tooltip took the focus";
  EXPECT_FALSE(x.focus_in(tip->id));
  main = x.client("Nimbrel");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->viewable) << "the settings window lost the focus and hid";

  // Near the bottom-right corner the tooltip stays on the monitor.
  show_tooltip(env().shell(), 1910, 1070, "Español", "hola");
  EXPECT_TRUE(wait_until(
      [&] {
        tip = x.client("Nimbrel Tooltip");
        return tip && tip->viewable && tip->x == 1920 - tip->width && tip->y == 1080 - tip->height;
      },
      10s))
      << (tip ? std::to_string(tip->x) + "," + std::to_string(tip->y) : "no tooltip window");

  (void)env().shell().window("tooltip")->hide();
  (void)env().shell().window("main")->hide();
}

TEST_F(Shell, TooltipGrownByItsPageNearTheCornerMovesBackOntoTheMonitor) {
  // No window manager: nothing but the program keeps the window on the monitor. The window
  // is placed and shown directly: a tooltip event would make the page size the window itself.
  auto tooltip = env().shell().window("tooltip");
  // Placed at 1540,960 at 380×120, the tooltip's bottom edge is exactly 1080.
  ASSERT_TRUE(tooltip->set_logical_size(380, 120));
  ASSERT_TRUE(tooltip->set_position({1540, 960}));
  ASSERT_TRUE(tooltip->show());
  std::optional<XWindowInfo> tip;
  ASSERT_TRUE(wait_until(
      [&] {
        tip = program_window("Nimbrel Tooltip");
        return tip && tip->mapped && tip->x == 1540 && tip->y == 960;
      },
      10s))
      << (tip ? std::to_string(tip->x) + "," + std::to_string(tip->y) : "no tooltip window");
  Result<Json> resized = js("tooltip", "return await window.__nimbrel.invoke('resize_tooltip', {height: 300});");
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_TRUE(wait_until(
      [&] {
        tip = program_window("Nimbrel Tooltip");
        // Growing to 300 px would put the bottom edge at 1260, so the window must move up to 1080
        // − 300 = 780 with x unchanged.
        return tip && tip->height == 300 && tip->x == 1540 && tip->y == 780;
      },
      10s))
      << (tip ? std::to_string(tip->x) + "," + std::to_string(tip->y) + " " + std::to_string(tip->height) : "none");
  (void)env().shell().window("tooltip")->hide();
}

TEST_F(Shell, TooltipSizedWhileHiddenShowsAtThatSize) {
  (void)env().shell().window("tooltip")->hide();
  // Growing and then shrinking back to 81 checks both directions; the width must stay 380
  // throughout.
  for (int height : {81, 200, 81}) {
    SCOPED_TRACE(height);
    Result<Json> resized =
        js("tooltip", "return await window.__nimbrel.invoke('resize_tooltip', {height: " + std::to_string(height) + "});");
    ASSERT_TRUE(resized) << resized.error();
    // Shown directly: a tooltip event would make the page size the window itself.
    ASSERT_TRUE(env().shell().window("tooltip")->show());
    std::optional<XWindowInfo> tip;
    EXPECT_TRUE(wait_until(
        [&] {
          tip = program_window("Nimbrel Tooltip");
          return tip && tip->mapped && tip->height == height && tip->width == 380;
        },
        10s))
        << (tip ? std::to_string(tip->width) + "x" + std::to_string(tip->height) : "no tooltip window");
    (void)env().shell().window("tooltip")->hide();
  }
}

// A window destroyed by something other than its host: the host lets go of it, and every
// later call answers an error instead of touching a dead widget.
TEST_F(Shell, AWindowDestroyedUnderItsHostAnswersErrorsFromThenOn) {
  std::shared_ptr<Window> tooltip = env().shell().window("tooltip");
  ASSERT_TRUE(tooltip);
  ASSERT_TRUE(tooltip->show());
  // The widget is destroyed on the GTK thread, bypassing the host, so the host only learns of it
  // afterwards.
  ASSERT_TRUE(run_on_main([&] {
    GtkWindow* window = env().shell().window_host("tooltip")->gtk_window();
    ASSERT_NE(window, nullptr);
    gtk_widget_destroy(GTK_WIDGET(window));
  }));

  // Each call after the destruction must answer a falsy result instead of touching the destroyed
  // widget.
  EXPECT_FALSE(tooltip->is_visible());
  EXPECT_FALSE(tooltip->outer_size());
  EXPECT_FALSE(tooltip->outer_position());
  EXPECT_FALSE(tooltip->current_monitor());
  EXPECT_FALSE(tooltip->show());
  EXPECT_FALSE(tooltip->hide());
  EXPECT_FALSE(tooltip->set_position({10, 10}));
  EXPECT_FALSE(tooltip->set_logical_size(100, 100));
  EXPECT_FALSE(tooltip->set_focus());
  Status emitted = env().shell().emit_to("tooltip", "nim-tooltip", Json::object());
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error(), "the window has been destroyed");
  EXPECT_EQ(env().shell().window_host("tooltip")->view(), nullptr);

  // The other window goes on as before.
  Result<Json> r = js("main", "return 1 + 1;");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(2));
  EXPECT_TRUE(env().shell().window("main")->is_visible());
}

// A hotkey field left capturing when the settings window goes (from the tray, say) shows its
// keys again when the window comes back, whatever the web view did with the focus.
TEST_F(Shell, HidingTheWindowEndsAHotkeyCapture) {
  X11 x;
  ASSERT_TRUE(x.dpy());
  // Polls for up to 10 s until the main window's viewable state equals `want`.
  const auto viewable = [&](bool want) {
    return wait_until(
        [&] {
          std::optional<X11::Client> main = x.client("Nimbrel");
          return main && main->viewable == want;
        },
        10s);
  };
  const auto page = [&](const std::string& body) {
    Result<Json> r = js("main", body);
    // A script error is turned into a JSON string, so comparisons fail with readable output
    // instead of throwing.
    return r ? *r : Json(r.error());
  };
  const auto field = [&] { return page("return document.querySelector('.hotkey-field')?.className ?? null;"); };

  show_main_window(env().shell());
  ASSERT_TRUE(viewable(true));
  // The view renders once the settings have come.
  ASSERT_TRUE(wait_until([&] { return page("return !!document.querySelector('.popover');") == Json(true); }, 10s));
  // Records visibility changes and blurs only for the failure message below. It opens the settings
  // panel if the hotkey field is not already shown.
  ASSERT_EQ(page(R"(
    window.__seen = [];
    document.addEventListener('visibilitychange', () => window.__seen.push(document.visibilityState));
    window.addEventListener('blur', () => window.__seen.push('window blur'));
    if (!document.querySelector('.hotkey-field')) document.querySelector('[title="Configuración"]').click();
    return true;
  )"),
            Json(true));
  ASSERT_TRUE(wait_until([&] { return field() == Json("hotkey-field"); }, 5s)) << field();
  ASSERT_EQ(page("const f = document.querySelector('.hotkey-field'); f.focus(); f.click(); return true;"), Json(true));
  ASSERT_TRUE(wait_until([&] { return field() == Json("hotkey-field capturing"); }, 5s)) << field();

  // The toggle is expected to hide the window, since it was just shown.
  toggle_main_window(env().shell());
  ASSERT_TRUE(viewable(false));
  show_main_window(env().shell());
  ASSERT_TRUE(viewable(true));
  EXPECT_TRUE(wait_until([&] { return field() == Json("hotkey-field"); }, 5s))
      << field() << "; the page saw " << page("return window.__seen;");
  (void)env().shell().window("main")->hide();
}

// The shipped program: a close request on the settings window hides it, and it runs on.
TEST(Program, CloseRequestOnMainHidesItAndTheProgramRunsOn) {
  TempDir home;
  // Runs the built program in its own process with a fresh home directory.
  Process app({NIMBREL_BINARY}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path() + "/config"}});
  std::optional<XWindowInfo> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = program_window("Nimbrel");
        return main && main->mapped;
      },
      20s));
  X11 x;
  ASSERT_TRUE(x.dpy());
  // Builds the `WM_DELETE_WINDOW` client message, the close request a window manager sends for a
  // window.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = main->id;
  e.xclient.message_type = XInternAtom(x.dpy(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.dpy(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.dpy(), main->id, False, NoEventMask, &e);
  XSync(x.dpy(), False);
  EXPECT_TRUE(wait_until(
      [&] {
        main = program_window("Nimbrel");
        return main && !main->mapped;
      },
      10s));
  // After a further second the process must still run, and its window must still exist, unmapped
  // rather than destroyed.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.running());
  main = program_window("Nimbrel");
  ASSERT_TRUE(main) << "the window was destroyed";
}

}  // namespace
}  // namespace nim
