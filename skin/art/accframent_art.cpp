// Pictures of the acceleration page (AccFrament/): the three status icons
// (computer, router, relay server) in their animation frames, where a pulse
// runs along the line, and the icons of the tip units in two states; and the
// game card's default picture (GameCard/). Drawn at twice their layout size.
#include "skin_art.h"

namespace {

using namespace skin_art;

struct Rgb {
    double r, g, b;
};

constexpr Rgb kIdle{0.60, 0.65, 0.71};
constexpr Rgb kHot{1, 1, 1};
constexpr Rgb kBlue{0.33, 0.47, 1.0};
constexpr Rgb kViolet{0.55, 0.35, 0.95};

void set(cairo_t* cr, Rgb c, double a = 1) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, a);
}

// A round plate behind a status icon (128 x 128), lit by frame.
void plate(cairo_t* cr, int frame, int frames) {
    cairo_arc(cr, 64, 64, 60, 0, 2 * M_PI);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 128, 128);
    cairo_pattern_add_color_stop_rgba(g, 0, 0.20, 0.26, 0.60, 0.9);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.30, 0.18, 0.55, 0.9);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // A ring of dots with one lit, going round with the frames.
    for (int i = 0; i < 12; ++i) {
        const double a = i * M_PI / 6 - M_PI / 2;
        const bool lit = frames > 0 && i % frames == frame % frames;
        cairo_arc(cr, 64 + 56 * cos(a), 64 + 56 * sin(a), lit ? 4.5 : 2.5, 0, 2 * M_PI);
        set(cr, lit ? Rgb{0.49, 0.94, 0.69} : kHot, lit ? 1 : 0.35);
        cairo_fill(cr);
    }
}

void computer(cairo_t* cr) {
    set(cr, kHot);
    cairo_set_line_width(cr, 5);
    rounded(cr, 30, 36, 68, 44, 5);
    cairo_stroke(cr);
    set(cr, kBlue, 0.8);
    rounded(cr, 35, 41, 58, 34, 3);
    cairo_fill(cr);
    set(cr, kHot);
    cairo_rectangle(cr, 58, 80, 12, 10);
    cairo_fill(cr);
    rounded(cr, 44, 90, 40, 6, 3);
    cairo_fill(cr);
}

void router(cairo_t* cr) {
    set(cr, kHot);
    rounded(cr, 28, 66, 72, 24, 6);
    cairo_fill(cr);
    cairo_set_line_width(cr, 5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 42, 66);
    cairo_line_to(cr, 36, 40);
    cairo_move_to(cr, 86, 66);
    cairo_line_to(cr, 92, 40);
    cairo_stroke(cr);
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, 44 + i * 12, 78, 3, 0, 2 * M_PI);
        set(cr, i == 0 ? Rgb{0.49, 0.94, 0.69} : kBlue);
        cairo_fill(cr);
    }
}

void server(cairo_t* cr) {
    for (int i = 0; i < 3; ++i) {
        set(cr, kHot);
        rounded(cr, 36, 30 + i * 24, 56, 20, 4);
        cairo_fill(cr);
        set(cr, kViolet);
        cairo_arc(cr, 48, 40 + i * 24, 3.5, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_rectangle(cr, 60, 38 + i * 24, 24, 4);
        cairo_fill(cr);
    }
}

// Tip icons (48 x 48).
void download(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 24, 8);
    cairo_line_to(cr, 24, 30);
    cairo_move_to(cr, 14, 21);
    cairo_line_to(cr, 24, 31);
    cairo_line_to(cr, 34, 21);
    cairo_move_to(cr, 9, 32);
    cairo_line_to(cr, 9, 39);
    cairo_line_to(cr, 39, 39);
    cairo_line_to(cr, 39, 32);
    cairo_stroke(cr);
}

void tutorial(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 24, 13);
    cairo_curve_to(cr, 18, 9, 11, 9, 6, 11);
    cairo_line_to(cr, 6, 37);
    cairo_curve_to(cr, 11, 35, 18, 35, 24, 39);
    cairo_curve_to(cr, 30, 35, 37, 35, 42, 37);
    cairo_line_to(cr, 42, 11);
    cairo_curve_to(cr, 37, 9, 30, 9, 24, 13);
    cairo_line_to(cr, 24, 39);
    cairo_stroke(cr);
}

void site(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_arc(cr, 24, 24, 16, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, 24, 24);
    cairo_scale(cr, 0.45, 1);
    cairo_arc(cr, 0, 0, 16, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_stroke(cr);
    cairo_move_to(cr, 8, 24);
    cairo_line_to(cr, 40, 24);
    cairo_stroke(cr);
}

void kefu(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 24, 26, 14, M_PI, 2 * M_PI);
    cairo_stroke(cr);
    rounded(cr, 7, 24, 8, 13, 3);
    cairo_fill(cr);
    rounded(cr, 33, 24, 8, 13, 3);
    cairo_fill(cr);
    cairo_move_to(cr, 37, 37);
    cairo_curve_to(cr, 37, 42, 31, 43, 26, 43);
    cairo_stroke(cr);
}

void node(cairo_t* cr, Rgb c) {
    set(cr, c);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 8, 17);
    cairo_line_to(cr, 38, 17);
    cairo_move_to(cr, 31, 10);
    cairo_line_to(cr, 38, 17);
    cairo_line_to(cr, 31, 24);
    cairo_move_to(cr, 40, 31);
    cairo_line_to(cr, 10, 31);
    cairo_move_to(cr, 17, 24);
    cairo_line_to(cr, 10, 31);
    cairo_line_to(cr, 17, 38);
    cairo_stroke(cr);
}

bool paint_acc_frament(const std::string& out) {
    const std::string d = out + "/AccFrament/";
    bool ok = true;
    auto frames = [&](const std::vector<std::string>& names, void (*icon)(cairo_t*)) {
        for (std::size_t i = 0; i < names.size(); ++i)
            ok &= draw(d + names[i], 128, 128, [&](cairo_t* cr) {
                plate(cr, static_cast<int>(i), static_cast<int>(names.size()));
                icon(cr);
            });
    };
    frames({"diannao0.png", "diannao1.png", "diannao2.png", "diannao3.png"}, computer);
    frames({"luyouqi.png", "luyouqi0.png", "luyouqi1.png", "luyouqi2.png", "luyouqi3.png"}, router);
    frames(
        {"fuwuqi-1.png", "fuwuqi.png", "fuwuqi0.png", "fuwuqi1.png", "fuwuqi2.png", "fuwuqi3.png"},
        server);
    const std::pair<const char*, void (*)(cairo_t*, Rgb)> tips[] = {
        {"download", download}, {"tutorial", tutorial}, {"site", site},
        {"kefu", kefu},         {"node", node},
    };
    for (const auto& tip : tips) {
        const auto icon = tip.second;
        ok &= draw(d + tip.first + ".png", 48, 48, [&](cairo_t* cr) { icon(cr, kIdle); });
        ok &= draw(d + tip.first + "_hot.png", 48, 48, [&](cairo_t* cr) { icon(cr, kHot); });
    }
    return ok;
}

void ring(cairo_t* cr, double size, double width, double span) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, size, size);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.33, 0.47, 1.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.55, 0.35, 0.95);
    cairo_set_source(cr, g);
    cairo_arc(cr, size / 2, size / 2, size / 2 - width, 0, span);
    cairo_stroke(cr);
    cairo_pattern_destroy(g);
}

bool paint_game_card_icons(const std::string& out) {
    const std::string d = out + "/GameCard/";
    bool ok = true;
    ok &= draw(d + "ring1.png", 240, 240, [](cairo_t* cr) { ring(cr, 240, 8, 1.5 * M_PI); });
    ok &= draw(d + "ring2.png", 200, 200, [](cairo_t* cr) { ring(cr, 200, 5, 0.8 * M_PI); });
    auto round_icon = [&](const std::string& name, bool plus) {
        return draw(d + name, 96, 96, [plus](cairo_t* cr) {
            cairo_arc(cr, 48, 48, 44, 0, 2 * M_PI);
            set(cr, kBlue);
            cairo_fill(cr);
            set(cr, kHot);
            cairo_set_line_width(cr, 8);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            if (plus) {
                cairo_move_to(cr, 48, 28);
                cairo_line_to(cr, 48, 68);
                cairo_move_to(cr, 28, 48);
                cairo_line_to(cr, 68, 48);
                cairo_stroke(cr);
            } else {  // a lightning bolt
                cairo_move_to(cr, 54, 20);
                cairo_line_to(cr, 34, 52);
                cairo_line_to(cr, 48, 52);
                cairo_line_to(cr, 42, 76);
                cairo_line_to(cr, 64, 42);
                cairo_line_to(cr, 50, 42);
                cairo_close_path(cr);
                cairo_fill(cr);
            }
        });
    };
    ok &= round_icon("add_icon.png", true);
    ok &= round_icon("acc_icon.png", false);
    ok &= draw(d + "net.png", 60, 60, [](cairo_t* cr) {
        rounded(cr, 2, 2, 56, 56, 14);
        set(cr, {0.10, 0.11, 0.20}, 0.8);
        cairo_fill(cr);
        cairo_translate(cr, 6, 6);
        node(cr, kHot);
    });
    ok &= draw(d + "delete.png", 60, 60, [](cairo_t* cr) {
        rounded(cr, 2, 2, 56, 56, 14);
        set(cr, {0.10, 0.11, 0.20}, 0.8);
        cairo_fill(cr);
        cross(cr, 60, 1, 1, 1);
    });
    return ok;
}

// The card picture while the game's own is not there: a dark gradient with
// a controller.
bool paint_game_card(const std::string& out) {
    return paint_game_card_icons(out) &&
           draw(out + "/GameCard/defualt_card_img.png", 380, 520, [](cairo_t* cr) {
               cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 520);
               cairo_pattern_add_color_stop_rgb(g, 0, 0.20, 0.22, 0.40);
               cairo_pattern_add_color_stop_rgb(g, 1, 0.10, 0.10, 0.20);
               cairo_set_source(cr, g);
               cairo_paint(cr);
               cairo_pattern_destroy(g);
               set(cr, kIdle, 0.7);
               rounded(cr, 110, 220, 160, 90, 40);
               cairo_fill(cr);
               set(cr, {0.15, 0.16, 0.30});
               cairo_rectangle(cr, 140, 257, 36, 10);
               cairo_fill(cr);
               cairo_rectangle(cr, 153, 244, 10, 36);
               cairo_fill(cr);
               cairo_arc(cr, 226, 252, 7, 0, 2 * M_PI);
               cairo_fill(cr);
               cairo_arc(cr, 244, 270, 7, 0, 2 * M_PI);
               cairo_fill(cr);
           });
}

// The node choice window's tab and area backgrounds: rounded plates, the
// chosen one in the product's blue-violet.
bool paint_node_choose(const std::string& out) {
    const std::string d = out + "/NodeChooseWnd/";
    auto plate_png = [&](const std::string& name, int w, int h, double r, bool lit, double alpha) {
        return draw(d + name, w, h, [=](cairo_t* cr) {
            rounded(cr, 1, 1, w - 2, h - 2, r);
            if (lit) {
                cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, w, 0);
                cairo_pattern_add_color_stop_rgb(g, 0, 0.23, 0.34, 0.89);
                cairo_pattern_add_color_stop_rgb(g, 1, 0.42, 0.30, 0.94);
                cairo_set_source(cr, g);
                cairo_fill(cr);
                cairo_pattern_destroy(g);
            } else {
                cairo_set_source_rgba(cr, 0.16, 0.18, 0.30, alpha);
                cairo_fill(cr);
            }
        });
    };
    bool ok = true;
    ok &= plate_png("node_area_choose_bk.png", 220, 68, 34, true, 1);
    ok &= plate_png("node_area_not_choose_bk.png", 220, 68, 34, false, 1);
    ok &= plate_png("area_selected_bk.png", 292, 88, 16, true, 1);
    ok &= plate_png("area_not_selected_bk.png", 292, 88, 16, false, 1);
    ok &= plate_png("node_record_item_bk_hot.png", 480, 72, 20, false, 0.9);
    return ok;
}

SKIN_ART("AccFrament", paint_acc_frament);
SKIN_ART("NodeChooseWnd", paint_node_choose);
SKIN_ART("GameCard", paint_game_card);

}  // namespace
