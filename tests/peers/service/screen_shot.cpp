// Writes the whole screen of $DISPLAY into a PNG file, for the lab run's
// pictures of each step of the client under Xvfb:
//   screen_shot OUT.png
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cstdio>

#include "utilities/util/tool_command_line.h"

// A non-negative status from parse() ends the program with that status; a negative one lets it go
// on with the operands.
int main(int argc, char** argv) {
    util::ToolCommandLine line("screen_shot",
                               "usage: screen_shot OUT.png\n"
                               "  writes the whole screen of $DISPLAY into OUT.png",
                               {});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (line.operands().size() != 1)
        return line.refuse("one picture file is needed");
    const char* out = line.operands()[0].c_str();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "screen_shot: cannot open the display\n");
        return 1;
    }
    // The root window of the default screen spans the whole screen, so its attributes give the
    // picture's size and visual.
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    cairo_surface_t* surface = cairo_xlib_surface_create(display, root, attributes.visual,
                                                         attributes.width, attributes.height);
    // The xlib surface reads the root window's pixels when it is written, so the PNG is taken here
    // while the display is still open.
    const cairo_status_t status = cairo_surface_write_to_png(surface, out);
    // Both are released before the status is checked, so the failure path frees them too.
    cairo_surface_destroy(surface);
    XCloseDisplay(display);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "screen_shot: cannot write %s: %s\n", out,
                     cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
