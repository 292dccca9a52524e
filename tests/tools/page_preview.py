#!/usr/bin/python3
"""Shows the built pages (dist/) in a real WebKitGTK web view with a stand-in
page bridge, and takes screenshots of the X screen along the way.

It serves dist/ under nimbrel://localhost the way the program does and
injects, at document start, a frozen window.__nimbrel whose commands are
answered from a JSON table; every call is printed, resize_tooltip resizes the
window, and invoke('preview.calls') gives the calls made so far (for --expect). Meant for looking at the pages under Xvfb:

  xvfb-run -a -s "-screen 0 1920x1080x24" tests/tools/page_preview.py \
      --label main --answers answers.json \
      --shot main.png --eval "document.querySelector('[title=Configuración]').click()" \
      --shot config.png

With --flat the view draws without compositing and the document is marked as the program
marks it on a machine without a GPU. Steps (--shot FILE, --eval JS, --expect NAME JS,
--emit EVENT JSON, --run CMD, --wait MS) run in order,
each after a pause that lets animations settle. An --expect waits, within a bound, until
its expression is true; the next step runs once it has its answer.
"""
import argparse
import json
import mimetypes
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, Gio, GLib, Gtk, WebKit2  # noqa: E402

SIZES = {"main": (336, 668), "tooltip": (380, 120)}
SETTLE_MS = 900
# An expectation is evaluated again until it holds or this time has passed: what it
# measures may still be on its way (an animation, a layout after a resize).
EXPECT_BOUND_MS = 5000
EXPECT_POLL_MS = 50

BRIDGE = r"""
(() => {
  const cfg = %s;
  const subs = new Map();
  let nextId = 1;
  const post = (m) => window.webkit.messageHandlers.preview.postMessage(JSON.stringify(m));
  const calls = [];
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    if (cmd === 'preview.calls') return resolve(calls.slice());
    calls.push({ cmd, args });
    post({ cmd, args });
    if (cmd === 'event.listen') return resolve(nextId++);
    if (cmd === 'event.unlisten') return resolve(null);
    if (Object.hasOwn(cfg.failures, cmd)) return reject(cfg.failures[cmd]);
    resolve(Object.hasOwn(cfg.answers, cmd) ? cfg.answers[cmd] : null);
  });
  const listen = (event, handler) => invoke('event.listen', { event }).then((id) => {
    subs.set(id, { event, handler });
    return () => { subs.delete(id); return invoke('event.unlisten', { event, id }); };
  });
  const _emit = ({ event, payload }) => {
    for (const s of [...subs.values()]) if (s.event === event) s.handler({ event, payload });
  };
  Object.defineProperty(window, '__nimbrel', { value: Object.freeze({ label: cfg.label, invoke, listen, _emit }) });
})();
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", default=os.path.join(os.path.dirname(__file__), "..", "..", "dist"))
    ap.add_argument("--label", default="main")
    ap.add_argument("--answers", help="JSON file: {answers: {cmd: value}, failures: {cmd: text}}")
    ap.add_argument("--backdrop", default="#8f9bb0", help="colour behind the page's transparent parts")
    ap.add_argument("--flat", action="store_true",
                    help="draw without compositing and mark the document, as the program does without a GPU")
    ap.add_argument("--shot", action="append", dest="steps", type=lambda v: ("shot", v))
    ap.add_argument("--eval", action="append", dest="steps", type=lambda v: ("eval", v))
    ap.add_argument("--emit", action="append", dest="steps", nargs=2, type=lambda v: ("emit-arg", v))
    ap.add_argument("--wait", action="append", dest="steps", type=lambda v: ("wait", int(v)))
    ap.add_argument("--expect", action="append", dest="steps", nargs=2, metavar=("NAME", "JS"),
                    type=str, help="a JS expression that must be true; the exit status reports failures")
    ap.add_argument("--run", action="append", dest="steps", type=lambda v: ("run", v),
                    help="a shell command, such as an xdotool click or key press")
    opts = ap.parse_args()
    steps = []
    for s in opts.steps or []:
        if isinstance(s, list) and isinstance(s[0], tuple):  # --emit EVENT JSON
            steps.append(("emit", s[0][1], s[1][1]))
        elif isinstance(s, list):  # --expect NAME JS
            steps.append(("expect", s[0], s[1]))
        else:
            steps.append(s)
    expected = {s[1]: None for s in steps if s[0] == "expect"}
    waiting = {"expect": None, "next": None}  # the expectation being evaluated, the step after it

    cfg = {"label": opts.label, "answers": {}, "failures": {}}
    if opts.answers:
        with open(opts.answers, encoding="utf-8") as f:
            loaded = json.load(f)
        cfg["answers"].update(loaded.get("answers", {}))
        cfg["failures"].update(loaded.get("failures", {}))
    dist = os.path.realpath(opts.dist)

    ctx = WebKit2.WebContext.get_default()

    def serve(request):
        path = request.get_path().lstrip("/") or "index.html"
        file = os.path.realpath(os.path.join(dist, path))
        if not file.startswith(dist + os.sep) or not os.path.isfile(file):
            file = os.path.join(dist, "index.html")
        with open(file, "rb") as f:
            data = f.read()
        mime = mimetypes.guess_type(file)[0] or "text/html"
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), mime)

    ctx.register_uri_scheme("nimbrel", serve)
    sec = ctx.get_security_manager()
    sec.register_uri_scheme_as_secure("nimbrel")
    sec.register_uri_scheme_as_cors_enabled("nimbrel")

    manager = WebKit2.UserContentManager()
    manager.add_script(WebKit2.UserScript.new(
        BRIDGE % json.dumps(cfg),
        WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START, None, None))
    manager.register_script_message_handler("preview")
    if opts.flat:
        manager.add_script(WebKit2.UserScript.new(
            "document.documentElement.classList.add('nim-flat');",
            WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))

    win = Gtk.Window(title="Nimbrel preview " + opts.label)
    win.set_decorated(False)
    w, h = SIZES.get(opts.label, SIZES["main"])
    win.set_default_size(w, h)
    win.move(40, 40)
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    if opts.flat:
        view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    rgba = Gdk.RGBA()
    rgba.parse(opts.backdrop)
    view.set_background_color(rgba)
    win.add(view)

    def on_message(_manager, result, msg=None):
        if msg is None:
            msg = json.loads(result.get_js_value().to_string())
        if msg["cmd"] == "expect":
            name, ok = msg["args"]["name"], msg["args"]["ok"]
            expected[name] = ok
            print(("ok    " if ok is True else "FAIL  ") + name, "" if ok is True else ok, flush=True)
            if waiting["expect"] == name:
                waiting["expect"] = None
                GLib.timeout_add(EXPECT_POLL_MS, run_steps, waiting["next"])
            return
        print("page called", msg["cmd"], json.dumps(msg["args"], ensure_ascii=False), flush=True)
        if msg["cmd"] == "resize_tooltip":
            height = max(48, min(420, int(msg["args"]["height"])))
            win.resize(380, height)

    manager.connect("script-message-received::preview", on_message)

    def run_steps(index=0):
        if index == len(steps):
            Gtk.main_quit()
            return False
        step = steps[index]
        if step[0] == "shot":
            subprocess.run(["import", "-window", "root", step[1]], check=True)
            x, y = win.get_position()
            cw, ch = win.get_size()
            subprocess.run(["convert", step[1], "-crop", f"{cw + 80}x{ch + 80}+{max(0, x - 40)}+{max(0, y - 40)}",
                            "+repage", step[1]], check=True)
            print("shot", step[1], f"window {cw}x{ch}", flush=True)
        elif step[0] == "eval":
            view.evaluate_javascript(step[1], -1, None, None, None, None, None)
        elif step[0] == "run":
            subprocess.run(step[1], shell=True, check=False)
        elif step[0] == "expect":
            script = ("(async () => { const end = Date.now() + %d; for (;;) {"
                      " let v; try { v = await (%s); } catch (e) { v = String(e); }"
                      " if (v === true || Date.now() >= end) return v === true || String(v);"
                      " await new Promise((r) => setTimeout(r, %d)); } })()"
                      ".then((ok) => window.webkit.messageHandlers.preview.postMessage(JSON.stringify("
                      "{cmd: 'expect', args: {name: %s, ok}}))); null") % (
                          EXPECT_BOUND_MS, step[2], EXPECT_POLL_MS, json.dumps(step[1]))
            waiting["expect"], waiting["next"] = step[1], index + 1

            def evaluated(_view, result, name=step[1]):
                try:
                    view.evaluate_javascript_finish(result)
                except GLib.Error as e:  # the expression does not even parse: no answer will come
                    on_message(None, None, {"cmd": "expect", "args": {"name": name, "ok": e.message}})

            view.evaluate_javascript(script, -1, None, None, None, evaluated)
            return False
        elif step[0] == "emit":
            payload = json.loads(step[2])
            # As the program does: the JSON writer's text pasted as an object literal.
            script = "window.__nimbrel._emit(%s)" % json.dumps({"event": step[1], "payload": payload})
            view.evaluate_javascript(script, -1, None, None, None, None, None)
        delay = step[1] if step[0] == "wait" else SETTLE_MS
        GLib.timeout_add(delay, run_steps, index + 1)
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(SETTLE_MS, run_steps, 0)

    view.connect("load-changed", on_load)
    view.load_uri("nimbrel://localhost/index.html")
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    GLib.timeout_add_seconds(120, lambda: (print("timed out", file=sys.stderr), Gtk.main_quit()))
    Gtk.main()
    failed = [n for n, ok in expected.items() if ok is not True]
    if expected:
        print(f"{len(expected) - len(failed)} of {len(expected)} expectations held", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
