// The display server's current time for a window, the timestamp a request
// to raise it carries so that the window manager's focus-stealing rules see
// a request made just now. Apart from the rest of the shell because the X11
// headers define names (Status, None, True) that the shell's code uses.
#pragma once

#include <gtk/gtk.h>

namespace src {

// The X server's time when the window is on X11, else GDK_CURRENT_TIME.
guint32 WindowServerTime(GtkWindow* window);

}  // namespace src
