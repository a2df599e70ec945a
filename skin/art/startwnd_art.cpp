// Pictures of the splash (StartWnd/): its gradient background with soft
// rings and the large product mark.
#include "skin_art.h"

namespace {

using namespace skin_art;

SKIN_ART("StartWnd", [](const std::string& out) {
    const std::string d = out + "/StartWnd/";
    bool ok = true;
    ok &= draw(d + "start_bk.png", 1040, 640, [](cairo_t* cr) {
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 1040, 640);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.10, 0.11, 0.24);
        cairo_pattern_add_color_stop_rgb(g, 0.6, 0.08, 0.07, 0.18);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.16, 0.09, 0.30);
        cairo_set_source(cr, g);
        cairo_paint(cr);
        cairo_pattern_destroy(g);
        // Soft rings around the mark.
        for (int i = 0; i < 4; ++i) {
            cairo_arc(cr, 520, 250, 130 + i * 70, 0, 2 * M_PI);
            cairo_set_source_rgba(cr, 0.45, 0.50, 1.0, 0.07 - i * 0.012);
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
        cairo_pattern_t* glow = cairo_pattern_create_radial(520, 250, 0, 520, 250, 260);
        cairo_pattern_add_color_stop_rgba(glow, 0, 0.35, 0.42, 1.0, 0.22);
        cairo_pattern_add_color_stop_rgba(glow, 1, 0.35, 0.42, 1.0, 0);
        cairo_set_source(cr, glow);
        cairo_paint(cr);
        cairo_pattern_destroy(glow);
    });
    ok &= draw(d + "logo_big.png", 168, 168, [](cairo_t* cr) {
        const double k = 168 / 64.0;
        rounded(cr, 2 * k, 2 * k, 60 * k, 60 * k, 14 * k);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 168, 168);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.31, 0.45, 1.0);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.55, 0.27, 0.93);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 7 * k);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_move_to(cr, 18 * k, 18 * k);
        cairo_line_to(cr, 32 * k, 46 * k);
        cairo_line_to(cr, 46 * k, 18 * k);
        cairo_stroke(cr);
    });
    ok &= draw(d + "loading.png", 36, 36, [](cairo_t* cr) {
        // Three quarters of a ring, fading towards its tail.
        cairo_set_line_width(cr, 4);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        for (int i = 0; i < 24; ++i) {
            const double a0 = -M_PI / 2 + i * (1.5 * M_PI / 24);
            cairo_arc(cr, 18, 18, 14, a0, a0 + 1.5 * M_PI / 24);
            cairo_set_source_rgba(cr, 0.45, 0.55, 1.0, 0.15 + 0.85 * i / 23.0);
            cairo_stroke(cr);
        }
    });
    return ok;
});

}  // namespace
