// The acceleration page's backgrounds (AccFrament/acc_bk_img/bk0.jpg to
// bk8.jpg): shown, faded, behind the page of a game whose own background
// has not been downloaded. Each is a dark sky in a hue of its own with a
// relay network drawn over it: nodes joined by lines, one path lit from the
// lower left to the upper right. JPEG, the size of the main window's right
// side at twice the layout size.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdint>

#include "skin_art.h"

namespace {

using namespace skin_art;

constexpr int kW = 1600;
constexpr int kH = 1160;
constexpr int kCount = 9;

// A small generator, so that every build draws the same pictures.
struct Lcg {
    unsigned state;
    double next() {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 8) & 0xFFFF) / 65535.0;
    }
};

void hsv(double h, double s, double v, double* r, double* g, double* b) {
    const double i = std::floor(h * 6);
    const double f = h * 6 - i;
    const double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
    switch (static_cast<int>(i) % 6) {
        case 0:
            *r = v, *g = t, *b = p;
            break;
        case 1:
            *r = q, *g = v, *b = p;
            break;
        case 2:
            *r = p, *g = v, *b = t;
            break;
        case 3:
            *r = p, *g = q, *b = v;
            break;
        case 4:
            *r = t, *g = p, *b = v;
            break;
        default:
            *r = v, *g = p, *b = q;
            break;
    }
}

void paint(cairo_t* cr, int n) {
    const double hue = 0.55 + 0.05 * n;  // blues through violets into magenta
    double r, g, b;
    hsv(hue - std::floor(hue), 0.75, 0.30, &r, &g, &b);
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, kW * 0.4, kH);
    cairo_pattern_add_color_stop_rgb(sky, 0, r, g, b);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.03, 0.03, 0.08);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);

    // A glow where the lit path ends.
    hsv(hue - std::floor(hue), 0.6, 0.9, &r, &g, &b);
    cairo_pattern_t* glow =
        cairo_pattern_create_radial(kW * 0.8, kH * 0.22, 0, kW * 0.8, kH * 0.22, kW * 0.45);
    cairo_pattern_add_color_stop_rgba(glow, 0, r, g, b, 0.45);
    cairo_pattern_add_color_stop_rgba(glow, 1, r, g, b, 0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);

    // The network: nodes on a jittered grid, each joined to its right and
    // lower neighbours.
    Lcg rnd{static_cast<unsigned>(97 + n * 7919)};
    constexpr int kCols = 9, kRows = 7;
    double x[kRows][kCols], y[kRows][kCols];
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) {
            x[i][j] = (j + 0.5) * kW / kCols + (rnd.next() - 0.5) * kW / kCols * 0.7;
            y[i][j] = (i + 0.5) * kH / kRows + (rnd.next() - 0.5) * kH / kRows * 0.7;
        }
    cairo_set_line_width(cr, 2);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.10);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) {
            if (j + 1 < kCols) {
                cairo_move_to(cr, x[i][j], y[i][j]);
                cairo_line_to(cr, x[i][j + 1], y[i][j + 1]);
            }
            if (i + 1 < kRows) {
                cairo_move_to(cr, x[i][j], y[i][j]);
                cairo_line_to(cr, x[i + 1][j], y[i + 1][j]);
            }
        }
    cairo_stroke(cr);
    for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < kCols; ++j) {
            cairo_arc(cr, x[i][j], y[i][j], 3 + 4 * rnd.next(), 0, 2 * M_PI);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.18 + 0.2 * rnd.next());
            cairo_fill(cr);
        }

    // The lit path: from the lower left, step by step up or right.
    hsv(hue + 0.08 - std::floor(hue + 0.08), 0.55, 1.0, &r, &g, &b);
    int i = kRows - 1, j = 0;
    cairo_set_line_width(cr, 5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, x[i][j], y[i][j]);
    while (i > 1 || j < kCols - 2) {
        if (i > 1 && (j >= kCols - 2 || rnd.next() < 0.45))
            --i;
        else
            ++j;
        cairo_line_to(cr, x[i][j], y[i][j]);
    }
    cairo_set_source_rgba(cr, r, g, b, 0.8);
    cairo_stroke(cr);
    cairo_arc(cr, x[i][j], y[i][j], 14, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, r, g, b, 0.9);
    cairo_fill(cr);
}

bool write_jpeg(const std::string& path, int n) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
    cairo_t* cr = cairo_create(s);
    paint(cr, n);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    // Cairo keeps pixels as native-endian 0x00RRGGBB words; JPEG wants RGB.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kW, kH);
    const unsigned char* src = cairo_image_surface_get_data(s);
    const int src_stride = cairo_image_surface_get_stride(s);
    guchar* dst = gdk_pixbuf_get_pixels(pb);
    const int dst_stride = gdk_pixbuf_get_rowstride(pb);
    for (int row = 0; row < kH; ++row)
        for (int col = 0; col < kW; ++col) {
            const std::uint32_t px =
                reinterpret_cast<const std::uint32_t*>(src + row * src_stride)[col];
            guchar* d = dst + row * dst_stride + col * 3;
            d[0] = static_cast<guchar>(px >> 16);
            d[1] = static_cast<guchar>(px >> 8);
            d[2] = static_cast<guchar>(px);
        }
    cairo_surface_destroy(s);
    GError* error = nullptr;
    const bool ok =
        gdk_pixbuf_save(pb, path.c_str(), "jpeg", &error, "quality", "88", nullptr) != FALSE;
    if (error != nullptr)
        g_error_free(error);
    g_object_unref(pb);
    return ok;
}

SKIN_ART("AccFrament", [](const std::string& out) {
    mkdir((out + "/AccFrament/acc_bk_img").c_str(), 0755);
    bool ok = true;
    for (int n = 0; n < kCount; ++n)
        ok &= write_jpeg(out + "/AccFrament/acc_bk_img/bk" + std::to_string(n) + ".jpg", n);
    return ok;
});

}  // namespace
