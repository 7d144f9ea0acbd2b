#include "entry/x_display.h"

#ifdef ZOLT_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace zolt {

bool xDisplayOpens(const std::string& name) {
#ifdef ZOLT_HAVE_XCB
    // The connection set-up alone (socket, authorisation, the server's reply) answers the
    // question: Xlib's XOpenDisplay would also ask for extensions, a round trip or two more on
    // the way to the first frame.
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
#else
    (void)name;
    return true;
#endif
}

}  // namespace zolt
