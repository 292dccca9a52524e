/*
 * Answers the pages' named commands by looking the name up in a fixed table of handlers. Each
 * handler reads its arguments from CallArgs and returns a JSON result or an error.
 * dispatch_command builds the arguments only for a known name and hands the handler's result to
 * call.respond. The handlers reach settings, hotkeys, autostart and the two windows through App,
 * and commands with nothing to return answer null JSON.
 */
#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/events.h"
#include "app/handlers.h"
#include "app/windows.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/autostart.h"

namespace nim {
namespace {

using Handler = Result<Json> (*)(App&, const CallArgs&);

// A missing window and a failed hide both still answer null, so hiding never fails for the page.
Result<Json> hide(App& app, std::string_view label) {
  if (std::shared_ptr<Window> w = app.window(label)) (void)w->hide();
  return Json(nullptr);
}

Result<Json> cmd_hide_window(App& app, const CallArgs&) { return hide(app, kMainWindow); }
Result<Json> cmd_hide_tooltip(App& app, const CallArgs&) { return hide(app, kTooltipWindow); }

Result<Json> cmd_get_settings(App& app, const CallArgs&) {
  return Json::parse(settings_to_json(load_settings(app)));
}

Status save_settings(App& app, const CallArgs& args) {
  Result<const Json*> value = args.value("newSettings");
  if (!value) return std::move(value).take_error();
  Result<AppSettings> settings = settings_from_value(**value);
  // A value that is present but is not valid settings is rejected under the newSettings argument
  // name, with the parser's text.
  if (!settings) return err(args.reject("newSettings", settings.error()));
  return store_settings(app, *settings);
}

// A save that fails is a failure the user sees (the page then shows what the file holds),
// not only an answer to the page.
Result<Json> cmd_save_settings(App& app, const CallArgs& args) {
  Status saved = save_settings(app, args);
  if (!saved) {
    emit_status(app, "error", std::string(kSaveFailedPrefix) + saved.error());
    return std::move(saved).take_error();
  }
  return Json(nullptr);
}

Result<Json> cmd_apply_hotkeys(App& app, const CallArgs& args) {
  // Both arguments are read before apply_hotkeys is called, so a missing "read" fails the command
  // without applying anything.
  Result<std::string> write = args.string("write");
  if (!write) return std::move(write).take_error();
  Result<std::string> read = args.string("read");
  if (!read) return std::move(read).take_error();
  Status applied = apply_hotkeys(app, *write, *read);
  if (!applied) {
    report_error(applied.error());  // the page shows it under the hotkey rows
    return std::move(applied).take_error();
  }
  return Json(nullptr);
}

Result<Json> cmd_get_autostart(App& app, const CallArgs&) { return Json(app.autostart().get()); }

Result<Json> cmd_set_autostart(App& app, const CallArgs& args) {
  Result<bool> enabled = args.boolean("enabled");
  if (!enabled) return std::move(enabled).take_error();
  Status set = app.autostart().set(*enabled);
  if (!set) return std::move(set).take_error();
  return Json(nullptr);
}

// NIMBREL_TRACE_TOOLTIP=1 writes each height the tooltip's page asks for to standard error,
// for checking the window against it.
bool trace_tooltip() {
  // The environment is read once, on the first call. Unset, empty or "0" turns tracing off; any
  // other value turns it on.
  static const bool on = [] {
    const char* v = std::getenv("NIMBREL_TRACE_TOOLTIP");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

Result<Json> cmd_resize_tooltip(App& app, const CallArgs& args) {
  Result<double> height = args.f64("height");
  if (!height) return std::move(height).take_error();
  if (trace_tooltip()) std::fprintf(stderr, "nimbrel: resize_tooltip height %.17g\n", *height);
  if (std::shared_ptr<Window> w = app.window(kTooltipWindow)) {
    // The requested height is clamped to [48, 420] and the width is always 380: a page asking for
    // 10 gets 48, and one asking for 500 gets 420.
    const double h = std::min(kTooltipMaxHeight, std::max(kTooltipMinHeight, *height));
    (void)w->set_logical_size(kTooltipWidth, h);
    // Grown near the edge of its monitor, the tooltip moves back inside it.
    if (Result<PhysicalPosition> at = w->outer_position()) {
      if (Result<Monitor> m = app.monitor_from_point(at->x, at->y)) {
        // The clamped logical size is turned into physical pixels of the monitor at the window's
        // outer position, rounding up and clamping below at zero. For example, 380 by 120 at scale
        // 1.25 becomes 475 by 150.
        const PhysicalSize size{static_cast<std::uint32_t>(std::max(0, saturating_i32(std::ceil(kTooltipWidth * m->scale_factor)))),
                                static_cast<std::uint32_t>(std::max(0, saturating_i32(std::ceil(h * m->scale_factor))))};
        if (std::optional<PhysicalPosition> inside = keep_inside(*at, size, *m)) (void)w->set_position(*inside);
      }
    }
  }
  return Json(nullptr);
}

const std::map<std::string, Handler, std::less<>>& commands() {
  // std::less<> lets find take any key type comparable with std::string.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"hide_window", cmd_hide_window},     {"hide_tooltip", cmd_hide_tooltip},
      {"get_settings", cmd_get_settings},   {"save_settings", cmd_save_settings},
      {"apply_hotkeys", cmd_apply_hotkeys}, {"get_autostart", cmd_get_autostart},
      {"set_autostart", cmd_set_autostart}, {"resize_tooltip", cmd_resize_tooltip},
  };
  return table;
}

}  // namespace

bool dispatch_command(App& app, CommandCall& call) {
  auto it = commands().find(call.name);
  if (it == commands().end()) return false;
  const CallArgs args(call.name, call.args, call.bytes_payload);
  call.respond(it->second(app, args));
  return true;
}

}  // namespace nim
