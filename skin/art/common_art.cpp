// Pictures shared by every window (common/) and the About window's logo.
#include "skin_art.h"

namespace {

using namespace skin_art;

SKIN_ART("common", [](const std::string& out) {
    bool ok = true;
    ok &= draw(out + "/common/close.png", 32, 32,
               [](cairo_t* cr) { cross(cr, 32, 0.64, 0.65, 0.67); });
    ok &= draw(out + "/common/close_hot.png", 32, 32, [](cairo_t* cr) {
        cairo_arc(cr, 16, 16, 12, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.85, 0.25, 0.25);
        cairo_fill(cr);
        cross(cr, 32, 1, 1, 1);
    });
    ok &= draw(out + "/common/check.png", 16, 16, [](cairo_t* cr) {
        rounded(cr, 1, 1, 14, 14, 3);
        cairo_set_source_rgb(cr, 0.64, 0.65, 0.67);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    });
    ok &= draw(out + "/common/check_selected.png", 16, 16, [](cairo_t* cr) {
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

SKIN_ART("AboutWnd", [](const std::string& out) {
    bool ok = true;
    ok &= draw(out + "/AboutWnd/logo.png", 64, 64, [](cairo_t* cr) {
        rounded(cr, 2, 2, 60, 60, 14);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 64, 64);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.31, 0.45, 1.0);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.55, 0.27, 0.93);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 7);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_move_to(cr, 18, 18);
        cairo_line_to(cr, 32, 46);
        cairo_line_to(cr, 46, 18);
        cairo_stroke(cr);
    });
    return ok;
});

}  // namespace
