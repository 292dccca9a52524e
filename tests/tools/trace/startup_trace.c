/* startup_trace: an LD_PRELOAD library that marks the steps of a GTK/WebKitGTK program's
 * start-up on standard error, for tests/tools/trace_startup.py; not a test.
 *
 * Each line is "nim-trace T WHAT", T in seconds of CLOCK_MONOTONIC. It marks the end of the
 * dynamic loader (this library's constructor), gtk_init, the first page load asked, every
 * request of the page scheme answered, every page call received and answered, every window
 * shown, and, TRACE_AFTER_MS (default 6000) after the first load, the page's own timeline
 * (navigation, resources, paints, the first child of the mount element and the frame after
 * it) as JSON, with the clock pair that turns its times into CLOCK_MONOTONIC. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static double clock_s(clockid_t id) {
  struct timespec t;
  clock_gettime(id, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void mark(const char* what, const char* detail) {
  fprintf(stderr, "nim-trace %.6f %.15s %s%s%s\n", clock_s(CLOCK_MONOTONIC), program_invocation_short_name, what,
          detail ? " " : "", detail ? detail : "");
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

__attribute__((constructor)) static void loaded(void) { mark("loader-done", NULL); }

/* Runs in the page before its own scripts: notes the first child of the mount element and
 * the frame drawn after it. */
static const char kObserver[] =
    "(() => { const seen = () => { const r = document.getElementById('root');"
    " if (r && r.firstChild) { performance.mark('nim-root-filled');"
    " requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('nim-frame-after')));"
    " return true; } return false; };"
    " const o = new MutationObserver(() => { if (seen()) o.disconnect(); });"
    " o.observe(document, { childList: true, subtree: true }); })();";

static const char kTimeline[] =
    "JSON.stringify({ origin: performance.timeOrigin, now: performance.now(),"
    " nav: performance.getEntriesByType('navigation').map(e => ({ fetchStart: e.fetchStart, responseEnd: e.responseEnd,"
    "   domInteractive: e.domInteractive, domContentLoaded: e.domContentLoadedEventEnd, load: e.loadEventEnd })),"
    " res: performance.getEntriesByType('resource').map(e => [e.name, e.startTime, e.responseEnd]),"
    " paint: performance.getEntriesByType('paint').map(e => [e.name, e.startTime]),"
    " marks: performance.getEntriesByType('mark').map(e => [e.name, e.startTime]) })";

static void timeline_done(GObject* view, GAsyncResult* result, gpointer unused) {
  (void)unused;
  GError* error = NULL;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const double mono = clock_s(CLOCK_MONOTONIC), real = clock_s(CLOCK_REALTIME);
  if (!v) {
    mark("timeline-error", error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_to_string(v);
  fprintf(stderr, "nim-trace %.6f %.15s timeline %.6f %s\n", mono, program_invocation_short_name, real, text);
  g_free(text);
  g_object_unref(v);
}

static gboolean ask_timeline(gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kTimeline, -1, NULL, NULL, NULL, timeline_done, NULL);
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

static void first_load(WebKitWebView* view) {
  static gboolean done = FALSE;
  if (done) return;
  done = TRUE;
  mark("first-load", NULL);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* s = webkit_user_script_new(kObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
  const char* after = getenv("TRACE_AFTER_MS");
  g_timeout_add(after ? (guint)atoi(after) : 6000, ask_timeline, g_object_ref(view));
}

gboolean gtk_init_check(int* argc, char*** argv) {
  mark("gtk-init", NULL);
  gboolean ok = REAL(gtk_init_check)(argc, argv);
  mark("gtk-init-done", NULL);
  return ok;
}

void gtk_init(int* argc, char*** argv) {
  mark("gtk-init", NULL);
  REAL(gtk_init)(argc, argv);
  mark("gtk-init-done", NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  first_load(view);
  mark("load-uri", uri);
  REAL(webkit_web_view_load_uri)(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* html, const gchar* base) {
  first_load(view);
  mark("load-html", NULL);
  REAL(webkit_web_view_load_html)(view, html, base);
}

/* The page scheme's handler asks for the address first: the request has reached it. */
static gboolean serving = FALSE;
const gchar* webkit_uri_scheme_request_get_uri(WebKitURISchemeRequest* request) {
  const gchar* uri = REAL(webkit_uri_scheme_request_get_uri)(request);
  if (!serving) mark("request", uri);
  return uri;
}

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request, WebKitURISchemeResponse* r) {
  serving = TRUE;
  mark("served", webkit_uri_scheme_request_get_uri(request));
  serving = FALSE;
  REAL(webkit_uri_scheme_request_finish_with_response)(request, r);
}

void g_main_loop_run(GMainLoop* loop) {
  static gboolean first = TRUE;
  if (first && syscall(SYS_gettid) == getpid()) {
    first = FALSE;
    mark("main-loop", NULL);
  }
  REAL(g_main_loop_run)(loop);
}

void gtk_main(void) {
  mark("main-loop", NULL);
  REAL(gtk_main)();
}

JSCValue* jsc_value_object_get_property(JSCValue* value, const char* name) {
  JSCValue* v = REAL(jsc_value_object_get_property)(value, name);
  if (v && strcmp(name, "cmd") == 0 && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    mark("call", s);
    g_free(s);
  }
  return v;
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  mark("answer", NULL);
  REAL(webkit_script_message_reply_return_value)(reply, value);
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
  mark("answer-error", message);
  REAL(webkit_script_message_reply_return_error_message)(reply, message);
}

void gtk_widget_show(GtkWidget* widget) {
  if (GTK_IS_WINDOW(widget)) mark("window-show", gtk_window_get_title(GTK_WINDOW(widget)));
  REAL(gtk_widget_show)(widget);
}
