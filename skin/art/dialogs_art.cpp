// Pictures of the account window (show-password eye, remember box) and the
// radio marks the small settings windows share (dialog/).
#include "skin_art.h"

namespace {

using namespace skin_art;

// An eye, open or struck through.
void eye(cairo_t* cr, bool open) {
    cairo_set_line_width(cr, 1.6);
    cairo_set_source_rgb(cr, 0.64, 0.65, 0.67);
    cairo_move_to(cr, 9, 19);
    cairo_curve_to(cr, 13, 12, 25, 12, 29, 19);
    cairo_curve_to(cr, 25, 26, 13, 26, 9, 19);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_arc(cr, 19, 19, 3.2, 0, 2 * M_PI);
    cairo_fill(cr);
    if (!open) {
        cairo_set_line_width(cr, 1.8);
        cairo_move_to(cr, 10, 27);
        cairo_line_to(cr, 28, 11);
        cairo_stroke(cr);
    }
}

SKIN_ART("AccountWnd", [](const std::string& out) {
    bool ok = true;
    ok &= draw(out + "/AccountWnd/kejian.png", 38, 38, [](cairo_t* cr) { eye(cr, true); });
    ok &= draw(out + "/AccountWnd/bukejian.png", 38, 38, [](cairo_t* cr) { eye(cr, false); });
    ok &= draw(out + "/AccountWnd/not_checked.png", 16, 16, [](cairo_t* cr) {
        rounded(cr, 1, 1, 14, 14, 3);
        cairo_set_source_rgb(cr, 0.64, 0.65, 0.67);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    });
    ok &= draw(out + "/AccountWnd/checked.png", 16, 16, [](cairo_t* cr) {
        rounded(cr, 1, 1, 14, 14, 3);
        cairo_set_source_rgb(cr, 0.23, 0.34, 0.89);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 4, 8.5);
        cairo_line_to(cr, 7, 11.5);
        cairo_line_to(cr, 12, 5);
        cairo_stroke(cr);
    });
    return ok;
});

SKIN_ART("dialog", [](const std::string& out) {
    bool ok = true;
    ok &= draw(out + "/dialog/radio.png", 16, 16, [](cairo_t* cr) {
        cairo_arc(cr, 8, 8, 6.5, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.64, 0.65, 0.67);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    });
    ok &= draw(out + "/dialog/radio_selected.png", 16, 16, [](cairo_t* cr) {
        cairo_arc(cr, 8, 8, 7, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.23, 0.34, 0.89);
        cairo_fill(cr);
        cairo_arc(cr, 8, 8, 3, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill(cr);
    });
    return ok;
});

}  // namespace
