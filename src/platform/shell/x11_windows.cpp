// Kept apart from the other shell sources: the X11 headers define macros (Bool, Status, ...) that
// clash with ordinary names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <vector>

namespace tulor::shell {

std::vector<unsigned long> own_visible_x11_windows() {
  std::vector<unsigned long> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GdkWindow* gdk = gtk_widget_get_window(w);
    if (gdk && gtk_widget_get_visible(w) && GDK_IS_X11_WINDOW(gdk)) out.push_back(gdk_x11_window_get_xid(gdk));
  }
  g_list_free(all);
  return out;
}

}  // namespace tulor::shell
