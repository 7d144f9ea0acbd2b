#include "entry/x_display.h"

#ifdef ZOLT_HAVE_X11
// Alone in this file: Xlib's macros (Status, None, Bool) would rename our own names.
#include <X11/Xlib.h>
#endif

namespace zolt {

bool xDisplayOpens(const std::string& name) {
#ifdef ZOLT_HAVE_X11
    Display* d = XOpenDisplay(name.c_str());
    if (!d)
        return false;
    XCloseDisplay(d);
#else
    (void)name;
#endif
    return true;
}

}  // namespace zolt
