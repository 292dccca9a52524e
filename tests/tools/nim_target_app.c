/* nim_target_app: a small GTK program with one text field, the focused program of the GUI
 * tests (the program we copy from and paste into).
 *
 *   nim_target_app --out FILE [--title TITLE] [--entry] [--text TEXT | --text-file PATH]
 *                  [--select START:END] [--copy-delay MS] [--paste-delay MS] [--focus-button]
 *
 * --focus-button puts a button below the field and gives it the keyboard focus, as a
 * program whose focused object is no text field.
 *
 * --copy-delay and --paste-delay make it act on Ctrl+C or Ctrl+V only MS milliseconds after
 * the key, as a program whose key handler is busy does (the paste asks for the clipboard's
 * content then).
 *
 * It shows a window titled TITLE (default "nim-target") holding a multi-line GtkTextView,
 * or a single-line GtkEntry with --entry, filled with TEXT or the contents of PATH (UTF-8;
 * default empty). When the window first has the keyboard focus, the program selects the
 * characters START to END (character offsets; END -1 means the end of the text; without
 * --select nothing is selected and the cursor is at the end) and then writes the field's
 * text to FILE. From then on FILE is rewritten on every change of the text and on SIGUSR1.
 * FILE is replaced atomically (written beside it, then renamed), so a reader never sees
 * half of it: a test waits for FILE to appear (the program is ready, focused, its
 * selection made) and then polls it. The window takes the X input focus itself once it is
 * mapped, so no window manager is needed. SIGTERM, SIGINT or closing the window ends it.
 */
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *out_path;
static GtkWidget *field;
static gboolean is_entry;
static GtkWidget *button; /* --focus-button: a button beside the field has the focus */
static gboolean ready;
static int sel_start = -1, sel_end = -1;
static int copy_delay, paste_delay;

static gboolean late_action(gpointer signal) {
  g_signal_emit_by_name(field, (const char *)signal);
  return G_SOURCE_REMOVE;
}

static gboolean on_key(GtkWidget *w, GdkEventKey *e, gpointer data) {
  (void)w;
  (void)data;
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  guint key = gdk_keyval_to_lower(e->keyval);
  if (key == GDK_KEY_c && copy_delay > 0) {
    g_timeout_add(copy_delay, late_action, "copy-clipboard");
    return TRUE;
  }
  if (key == GDK_KEY_v && paste_delay > 0) {
    g_timeout_add(paste_delay, late_action, "paste-clipboard");
    return TRUE;
  }
  return FALSE;
}

static char *field_text(void) {
  if (is_entry) return g_strdup(gtk_entry_get_text(GTK_ENTRY(field)));
  GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  return gtk_text_buffer_get_text(buf, &a, &b, TRUE);
}

static void write_out(void) {
  if (!ready) return;
  char *text = field_text();
  char *tmp = g_strconcat(out_path, ".tmp", NULL);
  GError *error = NULL;
  if (g_file_set_contents(tmp, text, -1, &error)) {
    g_rename(tmp, out_path);
  } else {
    fprintf(stderr, "nim_target_app: %s\n", error->message);
    g_clear_error(&error);
  }
  g_free(tmp);
  g_free(text);
}

static void on_changed(void) { write_out(); }

static gboolean on_usr1(gpointer data) {
  (void)data;
  write_out();
  return G_SOURCE_CONTINUE;
}

static gboolean on_quit_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/* After the focus-in handlers: a GtkEntry selects all of itself when it gets the focus. */
static gboolean make_ready(gpointer data) {
  (void)data;
  if (sel_start >= 0) {
    if (is_entry) {
      gtk_editable_select_region(GTK_EDITABLE(field), sel_start, sel_end);
    } else {
      GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
      GtkTextIter a, b;
      gtk_text_buffer_get_iter_at_offset(buf, &a, sel_start);
      gtk_text_buffer_get_iter_at_offset(buf, &b, sel_end);
      gtk_text_buffer_select_range(buf, &a, &b);
    }
  } else if (is_entry) {
    gtk_editable_set_position(GTK_EDITABLE(field), -1);
  }
  ready = TRUE;
  write_out();
  return G_SOURCE_REMOVE;
}

static gboolean on_focus_in(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)w;
  (void)e;
  (void)data;
  static gboolean first = TRUE;
  if (first) {
    first = FALSE;
    g_timeout_add(50, make_ready, NULL);
  }
  return FALSE;
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)e;
  (void)data;
  GdkWindow *gw = gtk_widget_get_window(w);
  GdkDisplay *display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gw), RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(display);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const char *title = "nim-target";
  char *text = g_strdup("");
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(a, "--entry") == 0) {
      is_entry = TRUE;
    } else if (strcmp(a, "--focus-button") == 0) {
      button = gtk_button_new_with_label("Aceptar");
    } else if (v && strcmp(a, "--out") == 0) {
      out_path = v, ++i;
    } else if (v && strcmp(a, "--title") == 0) {
      title = v, ++i;
    } else if (v && strcmp(a, "--text") == 0) {
      g_free(text), text = g_strdup(v), ++i;
    } else if (v && strcmp(a, "--text-file") == 0) {
      g_free(text);
      if (!g_file_get_contents(v, &text, NULL, NULL)) {
        fprintf(stderr, "nim_target_app: cannot read %s\n", v);
        return 2;
      }
      ++i;
    } else if (v && strcmp(a, "--copy-delay") == 0) {
      copy_delay = atoi(v), ++i;
    } else if (v && strcmp(a, "--paste-delay") == 0) {
      paste_delay = atoi(v), ++i;
    } else if (v && strcmp(a, "--select") == 0) {
      if (sscanf(v, "%d:%d", &sel_start, &sel_end) != 2 || sel_start < 0) {
        fprintf(stderr, "nim_target_app: --select START:END\n");
        return 2;
      }
      ++i;
    } else {
      fprintf(stderr, "nim_target_app: unknown argument %s\n", a);
      return 2;
    }
  }
  if (!out_path) {
    fprintf(stderr, "usage: nim_target_app --out FILE [--title T] [--entry] [--text TEXT | --text-file PATH] "
                    "[--select START:END] [--copy-delay MS] [--paste-delay MS]\n");
    return 2;
  }

  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title);
  gtk_window_set_default_size(GTK_WINDOW(win), 640, 400);
  if (is_entry) {
    field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text);
    g_signal_connect(field, "changed", G_CALLBACK(on_changed), NULL);
    gtk_container_add(GTK_CONTAINER(win), field);
  } else {
    field = gtk_text_view_new();
    GtkTextBuffer *buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(buf, text, -1);
    g_signal_connect(buf, "changed", G_CALLBACK(on_changed), NULL);
    GtkWidget *scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_container_add(GTK_CONTAINER(scroll), field);
    gtk_container_add(GTK_CONTAINER(win), scroll);
  }
  g_free(text);
  if (button) {
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(win));
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(win), child);
    gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
    g_object_unref(child);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(win), box);
  }
  g_signal_connect(field, "key-press-event", G_CALLBACK(on_key), NULL);
  if (sel_start >= 0 && sel_end < 0) {
    char *t = field_text();
    sel_end = (int)g_utf8_strlen(t, -1);
    g_free(t);
  }
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
  g_unix_signal_add(SIGUSR1, on_usr1, NULL);
  g_unix_signal_add(SIGTERM, on_quit_signal, NULL);
  g_unix_signal_add(SIGINT, on_quit_signal, NULL);
  gtk_widget_grab_focus(button ? button : field);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
