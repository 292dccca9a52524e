/* nim_clipboard_watch: the other programs around the clipboard in the GUI tests: a
 * clipboard history, a clipboard manager, and a clipboard owner with several forms.
 *
 *   nim_clipboard_watch --ready FILE [--record FILE] [--manager DIR] [--offer TARGET=PATH]...
 *
 * --record FILE   on every change of the CLIPBOARD's owner (XFixes), asks the new owner for
 *                 its text (UTF8_STRING), as clipboard histories do, and appends each text it
 *                 is given to FILE, escaped (C escapes) on a line of its own.
 * --manager DIR   owns CLIPBOARD_MANAGER; when a program converts it to SAVE_TARGETS, reads
 *                 that program's CLIPBOARD targets (TARGETS, then each one), writes each form
 *                 to DIR/<target> ('/' written as '%'), writes DIR/saved and then answers.
 * --offer T=PATH  takes the CLIPBOARD with every form given (target T holds PATH's bytes) and
 *                 answers for them until another program takes it.
 *
 * FILE of --ready is written once it is in place. SIGTERM or SIGINT ends it.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <glib.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display *dpy;
static Window win;
static Atom clipboard, targets, utf8, manager, save_targets, property;
static int fixes_event;
static const char *record_path, *manager_dir;
static volatile sig_atomic_t quit;

#define MAX_OFFER 16
static int offers;
static Atom offer_target[MAX_OFFER];
static char *offer_name[MAX_OFFER];
static char *offer_data[MAX_OFFER];
static gsize offer_size[MAX_OFFER];

/* Events that came while a conversion waited, handled after it. */
#define MAX_LATER 64
static XEvent later[MAX_LATER];
static int later_count;

static void on_signal(int s) {
  (void)s;
  quit = 1;
}

/* Waits up to 2 s for our conversion of `selection` to `target`: its bytes (g_free), or NULL. */
static unsigned char *convert(Atom selection, Atom target, Atom *type, int *format, unsigned long *items) {
  XDeleteProperty(dpy, win, property);
  XConvertSelection(dpy, selection, target, property, win, CurrentTime);
  XFlush(dpy);
  gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionNotify && ev.xselection.requestor == win && ev.xselection.selection == selection &&
          ev.xselection.target == target) {
        if (ev.xselection.property == None) return NULL;
        unsigned long after = 0;
        unsigned char *data = NULL;
        if (XGetWindowProperty(dpy, win, property, 0, LONG_MAX / 4, True, AnyPropertyType, type, format, items, &after,
                               &data) != Success)
          return NULL;
        size_t unit = *format == 32 ? sizeof(long) : *format == 16 ? sizeof(short) : 1;
        unsigned char *copy = g_memdup2(data ? data : (unsigned char *)"", *items * unit + 1);
        if (data) XFree(data);
        *items *= unit;
        return copy;
      }
      if (later_count < MAX_LATER) later[later_count++] = ev;
    }
    gint64 left = (end - g_get_monotonic_time()) / 1000;
    if (left <= 0 || quit) return NULL;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, (int)left);
  }
}

static void record_text(void) {
  Atom type;
  int format;
  unsigned long n;
  unsigned char *text = convert(clipboard, utf8, &type, &format, &n);
  if (!text) return;
  char *escaped = g_strescape((const char *)text, NULL);
  FILE *f = fopen(record_path, "a");
  if (f) {
    fprintf(f, "%s\n", escaped);
    fclose(f);
  }
  g_free(escaped);
  g_free(text);
}

static void write_form(const char *name, const unsigned char *data, unsigned long n) {
  char *file = g_strdup(name);
  for (char *c = file; *c; ++c)
    if (*c == '/') *c = '%';
  char *path = g_build_filename(manager_dir, file, NULL);
  g_file_set_contents(path, (const char *)data, (gssize)n, NULL);
  g_free(path);
  g_free(file);
}

/* SAVE_TARGETS: every form of the CLIPBOARD kept, then the answer. */
static void save(const XSelectionRequestEvent *req) {
  Atom type;
  int format;
  unsigned long n;
  unsigned char *list = convert(clipboard, targets, &type, &format, &n);
  for (unsigned long i = 0; list && i + sizeof(long) <= n; i += sizeof(long)) {
    Atom t = (Atom)((long *)(void *)list)[i / sizeof(long)];
    char *name = XGetAtomName(dpy, t);
    if (name && strcmp(name, "TARGETS") && strcmp(name, "MULTIPLE") && strcmp(name, "TIMESTAMP") &&
        strcmp(name, "SAVE_TARGETS")) {
      Atom ft;
      int ff;
      unsigned long fn;
      unsigned char *data = convert(clipboard, t, &ft, &ff, &fn);
      if (data) write_form(name, data, fn);
      g_free(data);
    }
    if (name) XFree(name);
  }
  g_free(list);
  write_form("saved", (const unsigned char *)"", 0);
  XEvent reply = {0};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req->requestor;
  reply.xselection.selection = req->selection;
  reply.xselection.target = req->target;
  reply.xselection.property = req->property == None ? req->target : req->property;
  reply.xselection.time = req->time;
  XSendEvent(dpy, req->requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

static void answer(const XSelectionRequestEvent *req) {
  XEvent reply = {0};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req->requestor;
  reply.xselection.selection = req->selection;
  reply.xselection.target = req->target;
  reply.xselection.property = None;
  reply.xselection.time = req->time;
  Atom prop = req->property == None ? req->target : req->property;
  if (req->selection == clipboard && offers > 0) {
    if (req->target == targets) {
      Atom list[MAX_OFFER + 1];
      list[0] = targets;
      for (int i = 0; i < offers; ++i) list[i + 1] = offer_target[i];
      XChangeProperty(dpy, req->requestor, prop, XA_ATOM, 32, PropModeReplace, (unsigned char *)list, offers + 1);
      reply.xselection.property = prop;
    }
    for (int i = 0; i < offers; ++i) {
      if (req->target != offer_target[i]) continue;
      XChangeProperty(dpy, req->requestor, prop, offer_target[i], 8, PropModeReplace, (unsigned char *)offer_data[i],
                      (int)offer_size[i]);
      reply.xselection.property = prop;
    }
  }
  XSendEvent(dpy, req->requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

static void handle(const XEvent *ev) {
  if (ev->type == fixes_event + XFixesSelectionNotify) {
    const XFixesSelectionNotifyEvent *n = (const XFixesSelectionNotifyEvent *)ev;
    if (record_path && n->selection == clipboard && n->owner != None && n->owner != win) record_text();
  } else if (ev->type == SelectionRequest) {
    const XSelectionRequestEvent *req = &ev->xselectionrequest;
    if (manager_dir && req->selection == manager && req->target == save_targets) {
      save(req);
    } else {
      answer(req);
    }
  } else if (ev->type == SelectionClear && ev->xselectionclear.selection == clipboard) {
    offers = 0;
  }
}

int main(int argc, char **argv) {
  const char *ready = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--ready") == 0) {
      ready = argv[i + 1];
    } else if (strcmp(argv[i], "--record") == 0) {
      record_path = argv[i + 1];
    } else if (strcmp(argv[i], "--manager") == 0) {
      manager_dir = argv[i + 1];
    } else if (strcmp(argv[i], "--offer") == 0 && offers < MAX_OFFER && strchr(argv[i + 1], '=')) {
      char *eq = strchr(argv[i + 1], '=');
      offer_name[offers] = g_strndup(argv[i + 1], (gsize)(eq - argv[i + 1]));
      if (!g_file_get_contents(eq + 1, &offer_data[offers], &offer_size[offers], NULL)) {
        fprintf(stderr, "nim_clipboard_watch: cannot read %s\n", eq + 1);
        return 2;
      }
      ++offers;
    } else {
      fprintf(stderr, "nim_clipboard_watch: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!ready) {
    fprintf(stderr, "usage: nim_clipboard_watch --ready FILE [--record FILE] [--manager DIR] [--offer T=PATH]...\n");
    return 2;
  }
  dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  targets = XInternAtom(dpy, "TARGETS", False);
  utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
  save_targets = XInternAtom(dpy, "SAVE_TARGETS", False);
  property = XInternAtom(dpy, "NIM_WATCH", False);
  for (int i = 0; i < offers; ++i) offer_target[i] = XInternAtom(dpy, offer_name[i], False);
  int error_base;
  if (!XFixesQueryExtension(dpy, &fixes_event, &error_base)) return 1;
  if (record_path) XFixesSelectSelectionInput(dpy, win, clipboard, XFixesSetSelectionOwnerNotifyMask);
  if (manager_dir) XSetSelectionOwner(dpy, manager, win, CurrentTime);
  if (offers) XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  XSync(dpy, False);
  g_file_set_contents(ready, "", 0, NULL);

  while (!quit) {
    while (later_count > 0) {
      XEvent ev = later[0];
      memmove(later, later + 1, sizeof(XEvent) * (size_t)--later_count);
      handle(&ev);
    }
    while (XPending(dpy) && later_count == 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      handle(&ev);
    }
    if (later_count) continue;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 200);
  }
  XCloseDisplay(dpy);
  return 0;
}
