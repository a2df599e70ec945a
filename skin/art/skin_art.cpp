// Draws the skin's pictures into a folder (run by the build before packing):
// common/close.png, common/close_hot.png, common/check.png,
// common/check_selected.png, AboutWnd/logo.png.
#include <cairo.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

bool draw(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& paint) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    paint(cr);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok)
        std::fprintf(stderr, "skin_art: cannot write %s\n", path.c_str());
    return ok;
}

void cross(cairo_t* cr, double size, double r, double g, double b) {
    cairo_set_source_rgb(cr, r, g, b);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    double a = size * 0.34, z = size * 0.66;
    cairo_move_to(cr, a, a);
    cairo_line_to(cr, z, z);
    cairo_move_to(cr, z, a);
    cairo_line_to(cr, a, z);
    cairo_stroke(cr);
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: skin_art FOLDER\n");
        return 2;
    }
    std::string out = argv[1];
    mkdir(out.c_str(), 0755);
    mkdir((out + "/common").c_str(), 0755);
    mkdir((out + "/AboutWnd").c_str(), 0755);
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
    return ok ? 0 : 1;
}
