/*
 * Reads a window's X server time; an unrealized window, like a non-X11 one, gives
 * GDK_CURRENT_TIME.
 */
#include "src/x11time.h"

#include <gdk/gdkx.h>

namespace src {

guint32 WindowServerTime(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

}  // namespace src
