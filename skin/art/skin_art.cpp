// Draws the skin's pictures into a folder (run by the build before packing).
// The pictures themselves are in the other files of this folder, one per
// window, each registered with SKIN_ART.
#include "skin_art.h"

#include <sys/stat.h>

#include <cstdio>

namespace skin_art {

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

std::vector<Entry>& registry() {
    static std::vector<Entry> entries;
    return entries;
}

}  // namespace skin_art

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: skin_art FOLDER\n");
        return 2;
    }
    std::string out = argv[1];
    mkdir(out.c_str(), 0755);
    bool ok = true;
    for (const auto& e : skin_art::registry()) {
        mkdir((out + "/" + e.folder).c_str(), 0755);
        ok &= e.paint(out);
    }
    return ok ? 0 : 1;
}
