/* The baseline for bench/startup_memory.sh: the least a two-window WebKitGTK program does. Two GTK
 * windows with one web view each (the second related to the first, so both share one web process),
 * each loading a small page. Prints "first paint <window>" (the view's first draw after its page was
 * committed) and "loaded <window>" on standard output as they happen, then runs until killed. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>

static const char *kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body style=\"font-family:sans-serif\"><h1>%s</h1><p>a bare page</p></body></html>";

typedef struct {
  const char *name;
  gboolean committed, painted;
} View;

static void on_load(WebKitWebView *view, WebKitLoadEvent ev, gpointer data) {
  View *v = data;
  if (ev == WEBKIT_LOAD_COMMITTED) v->committed = TRUE;
  if (ev == WEBKIT_LOAD_FINISHED) {
    printf("loaded %s\n", v->name);
    fflush(stdout);
  }
}

static gboolean on_draw(GtkWidget *w, cairo_t *cr, gpointer data) {
  View *v = data;
  if (v->committed && !v->painted) {
    v->painted = TRUE;
    printf("first paint %s\n", v->name);
    fflush(stdout);
  }
  return FALSE;
}

static WebKitWebView *window_with_view(View *v, WebKitWebView *related, int width, int height) {
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  gtk_window_set_title(GTK_WINDOW(win), v->name);
  WebKitWebView *view = related ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related))
                                : WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), v);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), v);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  char html[512];
  snprintf(html, sizeof html, kPage, v->name);
  webkit_web_view_load_html(view, html, "about:blank");
  gtk_widget_show_all(win);
  return view;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  static View overlay = {"main", FALSE, FALSE}, home = {"home", FALSE, FALSE};
  WebKitWebView *first = window_with_view(&overlay, NULL, 560, 400);
  window_with_view(&home, first, 1100, 720);
  gtk_main();
  return 0;
}
