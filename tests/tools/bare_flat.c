/* bare_flat: the floor that the footprint benchmark measures the program against; not a test.
 *
 *   bare_flat [--hidden]
 *
 * One GtkWindow holding one WebKitWebView that shows a three-line page, drawn flat
 * (WEBKIT_DISABLE_COMPOSITING_MODE=1), the way the program draws without a GPU. The window
 * has the settings window's size. With --hidden it starts unmapped; SIGUSR1 shows the window
 * when it is hidden and hides it when it is shown, as a click on the program's tray icon does.
 * SIGTERM and SIGINT end it. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;background:#f0f2fa;font:15px sans-serif\">\n"
    "<h1 style=\"margin:16px\">Nimbrel</h1>\n"
    "<p style=\"margin:16px\">Ajustes</p></body></html>\n";

static gboolean toggle(gpointer window) {
  if (gtk_widget_get_visible(GTK_WIDGET(window)))
    gtk_widget_hide(GTK_WIDGET(window));
  else
    gtk_widget_show(GTK_WIDGET(window));
  return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  const gboolean hidden = argc > 1 && strcmp(argv[1], "--hidden") == 0;
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-flat");
  gtk_window_set_default_size(GTK_WINDOW(window), 336, 668);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
  gtk_widget_show(view);
  if (!hidden) gtk_widget_show(window);
  g_unix_signal_add(SIGUSR1, toggle, window);
  g_unix_signal_add(SIGTERM, quit, NULL);
  g_unix_signal_add(SIGINT, quit, NULL);
  gtk_main();
  return 0;
}
