// Pictures of the home and tools pages (MainWnd/): the default banner and its
// arrows, the library and recharge tiles in two states, the empty library,
// the search wait mark and the five tool icons. Drawn at twice their layout
// size.
#include "skin_art.h"

namespace {

using namespace skin_art;

void gradient(cairo_t* cr, double w, double h, double r0, double g0, double b0, double r1,
              double g1, double b1) {
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, w, h);
    cairo_pattern_add_color_stop_rgb(g, 0, r0, g0, b0);
    cairo_pattern_add_color_stop_rgb(g, 1, r1, g1, b1);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
}

void stroke_style(cairo_t* cr, double width) {
    cairo_set_source_rgb(cr, 0.55, 0.66, 1.0);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

void arrow(cairo_t* cr, bool left) {
    cairo_arc(cr, 36, 40, 34, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const double x = left ? 42 : 30, d = left ? -12 : 12;
    cairo_move_to(cr, x, 26);
    cairo_line_to(cr, x + d, 40);
    cairo_line_to(cr, x, 54);
    cairo_stroke(cr);
}

// Tool icons on a 96 x 96 canvas.
void headset(cairo_t* cr) {
    stroke_style(cr, 7);
    cairo_arc(cr, 48, 50, 28, M_PI, 2 * M_PI);
    cairo_stroke(cr);
    rounded(cr, 14, 48, 14, 26, 5);
    cairo_fill(cr);
    rounded(cr, 68, 48, 14, 26, 5);
    cairo_fill(cr);
}

void gear(cairo_t* cr) {
    stroke_style(cr, 7);
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        cairo_move_to(cr, 48 + 26 * std::cos(a), 48 + 26 * std::sin(a));
        cairo_line_to(cr, 48 + 36 * std::cos(a), 48 + 36 * std::sin(a));
    }
    cairo_stroke(cr);
    cairo_arc(cr, 48, 48, 22, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, 48, 48, 8, 0, 2 * M_PI);
    cairo_fill(cr);
}

void crown(cairo_t* cr) {
    cairo_set_source_rgb(cr, 0.96, 0.76, 0.31);
    cairo_move_to(cr, 14, 70);
    cairo_line_to(cr, 18, 30);
    cairo_line_to(cr, 34, 48);
    cairo_line_to(cr, 48, 24);
    cairo_line_to(cr, 62, 48);
    cairo_line_to(cr, 78, 30);
    cairo_line_to(cr, 82, 70);
    cairo_close_path(cr);
    cairo_fill(cr);
    rounded(cr, 14, 74, 68, 8, 3);
    cairo_fill(cr);
}

void wrench(cairo_t* cr) {
    stroke_style(cr, 12);
    cairo_move_to(cr, 26, 72);
    cairo_line_to(cr, 56, 42);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 8);
    cairo_arc(cr, 64, 32, 14, M_PI * 0.9, M_PI * 2.6);
    cairo_stroke(cr);
}

void info(cairo_t* cr) {
    stroke_style(cr, 7);
    cairo_arc(cr, 48, 48, 32, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, 48, 30, 5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_move_to(cr, 48, 44);
    cairo_line_to(cr, 48, 66);
    cairo_stroke(cr);
}

void tile(cairo_t* cr, bool vip, bool hot) {
    if (vip)
        gradient(cr, 400, 168, hot ? 0.62 : 0.52, hot ? 0.42 : 0.34, 0.12, hot ? 0.34 : 0.26, 0.18,
                 0.10);
    else
        gradient(cr, 400, 168, hot ? 0.30 : 0.23, hot ? 0.40 : 0.32, hot ? 1.0 : 0.86,
                 hot ? 0.52 : 0.42, 0.26, hot ? 0.94 : 0.80);
    cairo_save(cr);
    cairo_translate(cr, 290, 40);
    cairo_push_group(cr);
    if (vip)
        crown(cr);
    else
        for (int i = 0; i < 2; ++i) {
            cairo_set_source_rgb(cr, 1, 1, 1);
            rounded(cr, i * 30, 24 - i * 14, 56, 76, 10);
            cairo_fill(cr);
        }
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, 0.22);
    cairo_restore(cr);
}

SKIN_ART("MainWnd", [](const std::string& out) {
    const std::string d = out + "/MainWnd/";
    bool ok = true;
    ok &= draw(d + "ad_default.png", 1080, 360, [](cairo_t* cr) {
        gradient(cr, 1080, 360, 0.16, 0.22, 0.62, 0.40, 0.18, 0.64);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.07);
        for (int i = 0; i < 6; ++i) {
            cairo_arc(cr, 860 + i * 30, 180, 60 + i * 40, 0, 2 * M_PI);
            cairo_set_line_width(cr, 10);
            cairo_stroke(cr);
        }
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_set_line_width(cr, 18);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 90, 130);
        cairo_line_to(cr, 150, 230);
        cairo_line_to(cr, 210, 130);
        cairo_stroke(cr);
        rounded(cr, 260, 140, 300, 26, 13);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
        rounded(cr, 260, 192, 200, 20, 10);
        cairo_fill(cr);
    });
    ok &= draw(d + "ad_left.png", 72, 80, [](cairo_t* cr) { arrow(cr, true); });
    ok &= draw(d + "ad_right.png", 72, 80, [](cairo_t* cr) { arrow(cr, false); });
    ok &= draw(d + "user_game_bk.png", 400, 168, [](cairo_t* cr) { tile(cr, false, false); });
    ok &= draw(d + "user_game_bk_hot.png", 400, 168, [](cairo_t* cr) { tile(cr, false, true); });
    ok &= draw(d + "vip_bk.png", 400, 168, [](cairo_t* cr) { tile(cr, true, false); });
    ok &= draw(d + "vip_bk_hot.png", 400, 168, [](cairo_t* cr) { tile(cr, true, true); });
    ok &= draw(d + "shouye_empty.png", 192, 192, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0.17, 0.19, 0.33);
        rounded(cr, 30, 50, 132, 100, 16);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.36, 0.40, 0.62);
        cairo_set_line_width(cr, 10);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 96, 76);
        cairo_line_to(cr, 96, 124);
        cairo_move_to(cr, 72, 100);
        cairo_line_to(cr, 120, 100);
        cairo_stroke(cr);
    });
    ok &= draw(d + "search_wait.png", 128, 128, [](cairo_t* cr) {
        cairo_set_line_width(cr, 10);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_source_rgba(cr, 0.55, 0.66, 1.0, 0.25);
        cairo_arc(cr, 64, 64, 44, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.55, 0.66, 1.0);
        cairo_arc(cr, 64, 64, 44, -M_PI / 2, M_PI / 3);
        cairo_stroke(cr);
    });
    ok &= draw(d + "kefu.png", 96, 96, headset);
    ok &= draw(d + "shezhi.png", 96, 96, gear);
    ok &= draw(d + "chongzhi.png", 96, 96, crown);
    ok &= draw(d + "xiufu.png", 96, 96, wrench);
    ok &= draw(d + "guanyu.png", 96, 96, info);
    return ok;
});

}  // namespace
