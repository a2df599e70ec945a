// Pictures of the main window (MainWnd/): the mark, the tab icons in three
// states, the selected tab's background, the account avatars, the notice
// bell, the search glass and the minimise button. Drawn at twice their
// layout size so they stay sharp on high-DPI screens.
#include "skin_art.h"

namespace {

using namespace skin_art;

struct Rgb {
    double r, g, b;
};

constexpr Rgb kNormal{0.60, 0.65, 0.71};
constexpr Rgb kHover{0.80, 0.84, 0.96};
constexpr Rgb kWhite{1, 1, 1};
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

void set(cairo_t* cr, Rgb c, double a = 1) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, a);
}

// The product's mark: a rounded square with a blue-violet gradient and a V.
void mark(cairo_t* cr, double size) {
    const double k = size / 64.0;
    rounded(cr, 2 * k, 2 * k, 60 * k, 60 * k, 14 * k);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, size, size);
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
}

// Tab icons on a 44 x 44 canvas.
void home_icon(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 6, 21);
    cairo_line_to(cr, 22, 7);
    cairo_line_to(cr, 38, 21);
    cairo_stroke(cr);
    cairo_move_to(cr, 11, 18);
    cairo_line_to(cr, 11, 37);
    cairo_line_to(cr, 33, 37);
    cairo_line_to(cr, 33, 18);
    cairo_stroke(cr);
    rounded(cr, 18, 25, 8, 12, 2);
    cairo_fill(cr);
}

void games_icon(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    rounded(cr, 4, 12, 36, 22, 10);
    cairo_stroke(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 11, 23);
    cairo_line_to(cr, 19, 23);
    cairo_move_to(cr, 15, 19);
    cairo_line_to(cr, 15, 27);
    cairo_stroke(cr);
    cairo_arc(cr, 29, 20.5, 2.4, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, 33, 26, 2.4, 0, 2 * M_PI);
    cairo_fill(cr);
}

void tools_icon(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // A gem: the treasure chest of tools.
    cairo_move_to(cr, 12, 8);
    cairo_line_to(cr, 32, 8);
    cairo_line_to(cr, 39, 17);
    cairo_line_to(cr, 22, 38);
    cairo_line_to(cr, 5, 17);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, 5, 17);
    cairo_line_to(cr, 39, 17);
    cairo_move_to(cr, 17, 8);
    cairo_line_to(cr, 22, 17);
    cairo_line_to(cr, 27, 8);
    cairo_stroke(cr);
}

// An avatar on a 68 x 68 canvas: a head and shoulders in a circle.
void avatar(cairo_t* cr, Rgb ring, Rgb fill, bool crown) {
    cairo_arc(cr, 34, 34, 32, 0, 2 * M_PI);
    set(cr, fill);
    cairo_fill(cr);
    cairo_save(cr);
    cairo_arc(cr, 34, 34, 32, 0, 2 * M_PI);
    cairo_clip(cr);
    set(cr, kWhite, 0.92);
    cairo_arc(cr, 34, 27, 11, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, 34, 66, 22, M_PI, 2 * M_PI);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_arc(cr, 34, 34, 31, 0, 2 * M_PI);
    set(cr, ring);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
    if (crown) {
        cairo_move_to(cr, 46, 4);
        cairo_line_to(cr, 50, 12);
        cairo_line_to(cr, 56, 2);
        cairo_line_to(cr, 60, 12);
        cairo_line_to(cr, 66, 4);
        cairo_line_to(cr, 64, 18);
        cairo_line_to(cr, 48, 18);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.98, 0.76, 0.26);
        cairo_fill(cr);
    }
}

// A bell on a 56 x 56 canvas; with a red dot for unread notices.
void bell(cairo_t* cr, bool dot) {
    set(cr, kNormal);
    cairo_move_to(cr, 12, 40);
    cairo_curve_to(cr, 16, 34, 15, 28, 15, 23);
    cairo_curve_to(cr, 15, 14, 21, 9, 28, 9);
    cairo_curve_to(cr, 35, 9, 41, 14, 41, 23);
    cairo_curve_to(cr, 41, 28, 40, 34, 44, 40);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_arc(cr, 28, 44, 5, 0, M_PI);
    cairo_fill(cr);
    if (dot) {
        cairo_arc(cr, 42, 13, 8, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 0.93, 0.27, 0.30);
        cairo_fill(cr);
    }
}

void glass(cairo_t* cr, double k, Rgb c, double width) {
    set(cr, c);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 13 * k, 13 * k, 9 * k, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, 20 * k, 20 * k);
    cairo_line_to(cr, 28 * k, 28 * k);
    cairo_stroke(cr);
}

bool paint_main_wnd(const std::string& out) {
    const std::string d = out + "/MainWnd/";
    bool ok = true;
    ok &= draw(d + "logo.png", 68, 68, [](cairo_t* cr) { mark(cr, 68); });
    ok &= draw(d + "main_btn_bk_selected.png", 336, 96, [](cairo_t* cr) {
        rounded(cr, 0, 0, 336, 96, 20);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 336, 0);
        cairo_pattern_add_color_stop_rgb(g, 0, 0.23, 0.34, 0.89);
        cairo_pattern_add_color_stop_rgb(g, 1, 0.45, 0.30, 0.92);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    });
    struct Icon {
        const char* name;
        void (*paint)(cairo_t*, Rgb);
    } icons[] = {{"shouye", home_icon}, {"youxi", games_icon}, {"baozang", tools_icon}};
    for (const Icon& icon : icons) {
        auto paint = icon.paint;
        ok &= draw(d + icon.name + "_selected.png", 44, 44,
                   [paint](cairo_t* cr) { paint(cr, kWhite); });
        ok &= draw(d + icon.name + "_mouse_on.png", 44, 44,
                   [paint](cairo_t* cr) { paint(cr, kHover); });
        ok &= draw(d + icon.name + "_normal.png", 44, 44,
                   [paint](cairo_t* cr) { paint(cr, kNormal); });
    }
    ok &= draw(d + "login_logo.png", 68, 68, [](cairo_t* cr) {
        avatar(cr, {0.27, 0.30, 0.42}, {0.20, 0.22, 0.33}, false);
    });
    ok &= draw(d + "account_login_logo.png", 68, 68, [](cairo_t* cr) {
        avatar(cr, {0.36, 0.50, 0.98}, {0.23, 0.34, 0.89}, false);
    });
    ok &= draw(d + "account_login_vip_logo.png", 68, 68, [](cairo_t* cr) {
        avatar(cr, {0.98, 0.76, 0.26}, {0.55, 0.27, 0.93}, true);
    });
    ok &= draw(d + "notice.png", 56, 56, [](cairo_t* cr) { bell(cr, false); });
    ok &= draw(d + "notice_new.png", 56, 56, [](cairo_t* cr) { bell(cr, true); });
    ok &= draw(d + "notice_tip.png", 32, 32, [](cairo_t* cr) {
        cairo_scale(cr, 32.0 / 56.0, 32.0 / 56.0);
        cairo_set_source_rgb(cr, 0.95, 0.76, 0.31);
        cairo_move_to(cr, 12, 40);
        cairo_curve_to(cr, 16, 34, 15, 28, 15, 23);
        cairo_curve_to(cr, 15, 14, 21, 9, 28, 9);
        cairo_curve_to(cr, 35, 9, 41, 14, 41, 23);
        cairo_curve_to(cr, 41, 28, 40, 34, 44, 40);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_arc(cr, 28, 44, 5, 0, M_PI);
        cairo_fill(cr);
    });
    ok &= draw(d + "search.png", 32, 32, [](cairo_t* cr) { glass(cr, 1, kNormal, 3); });
    ok &= draw(d + "search_empty.png", 192, 192, [](cairo_t* cr) {
        cairo_arc(cr, 96, 96, 90, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.36, 0.40, 0.60, 0.25);
        cairo_fill(cr);
        cairo_translate(cr, 40, 40);
        glass(cr, 3.3, {0.55, 0.60, 0.78}, 9);
    });
    ok &= draw(d + "mini.png", 32, 32, [](cairo_t* cr) {
        set(cr, {0.64, 0.65, 0.67});
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 10, 16.5);
        cairo_line_to(cr, 22, 16.5);
        cairo_stroke(cr);
    });
    ok &= draw(d + "mini_hot.png", 32, 32, [](cairo_t* cr) {
        cairo_arc(cr, 16, 16, 12, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.14);
        cairo_fill(cr);
        set(cr, kWhite);
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, 10, 16.5);
        cairo_line_to(cr, 22, 16.5);
        cairo_stroke(cr);
    });
    return ok;
}

SKIN_ART("MainWnd", paint_main_wnd);

// The program's icon (icon/): the mark at the desktop's usual icon sizes, for
// the windows' icon and the desktop's icon theme.
SKIN_ART("icon", [](const std::string& out) {
    bool ok = true;
    for (const int size : kIconSizes) {
        ok &= draw(out + "/icon/vestorila-" + std::to_string(size) + ".png", size, size,
                   [size](cairo_t* cr) { mark(cr, size); });
    }
    return ok;
});

}  // namespace
