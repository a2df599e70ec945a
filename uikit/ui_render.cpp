/*
 * Draws on cairo contexts: fills, gradients, borders and rounded paths; pictures named by
 * description strings and fetched from the shared Resources cache, drawn whole or in nine slices;
 * and pango text. Each picture call parses its description into an ImageDesc, and dest_of and
 * decode_size_of decide where it goes and at what size it is asked for, so image_state and
 * draw_image ask the cache for the same file and size. draw_text and text_fits both place text
 * through placed_layout and make_layout, so a fit check sees the positions drawing uses. Measuring
 * needs no display: each thread has its own context on one shared 1x1 image surface.
 */
#include "uikit/ui_render.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "uikit/ui_resource.h"

namespace uikit {

void set_source_color(cairo_t* cr, Color c) {
    // Colour is packed as alpha in the top byte, then red, green and blue; each byte is divided by
    // 255, so 0x80FF0000 is full red at alpha 128/255, about 0.5.
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

// rx and ry are a corner's full width and height, so the ellipse radii are half of them, capped at
// half the rectangle: a 100x20 rectangle with rx = ry = 30 gets radii 15 and 10.
void round_rect_path(cairo_t* cr, const Rect& rc, int rx, int ry) {
    double x = rc.left, y = rc.top, w = rc.width(), h = rc.height();
    // A zero or negative radius on either axis gives square corners.
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    double ax = std::min<double>(rx / 2.0, w / 2), ay = std::min<double>(ry / 2.0, h / 2);
    // Starts a fresh sub-path so the first arc draws no line from an earlier current point;
    // cairo_arc itself joins each later arc to the one before with a straight edge.
    cairo_new_sub_path(cr);
    // Path points are kept in device space, so restoring the matrix after each arc keeps the arc's
    // elliptical shape while the next corner gets its own translate and scale.
    cairo_save(cr);
    cairo_translate(cr, x + w - ax, y + ay);
    cairo_scale(cr, ax, ay);
    // Top-right corner, from straight up to straight right; with y pointing down, angles grow
    // clockwise.
    cairo_arc(cr, 0, 0, 1, -M_PI / 2, 0);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + w - ax, y + h - ay);
    cairo_scale(cr, ax, ay);
    cairo_arc(cr, 0, 0, 1, 0, M_PI / 2);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + ax, y + h - ay);
    cairo_scale(cr, ax, ay);
    cairo_arc(cr, 0, 0, 1, M_PI / 2, M_PI);
    cairo_restore(cr);
    cairo_save(cr);
    cairo_translate(cr, x + ax, y + ay);
    cairo_scale(cr, ax, ay);
    cairo_arc(cr, 0, 0, 1, M_PI, 3 * M_PI / 2);
    cairo_restore(cr);
    cairo_close_path(cr);
}

void fill_rect(cairo_t* cr, const Rect& rc, Color c, int rx, int ry) {
    // A fully transparent colour or an empty rectangle draws nothing; save and restore keep the
    // path and source from reaching the caller's context.
    if ((c >> 24) == 0 || rc.empty())
        return;
    cairo_save(cr);
    round_rect_path(cr, rc, rx, ry);
    set_source_color(cr, c);
    cairo_fill(cr);
    cairo_restore(cr);
}

void fill_gradient(cairo_t* cr, const Rect& rc, Color top, Color bottom) {
    if (rc.empty() || ((top >> 24) == 0 && (bottom >> 24) == 0))
        return;
    // The gradient's axis is in the caller's coordinates from rc.top to rc.bottom, so it follows
    // the rectangle wherever it lies.
    cairo_pattern_t* p = cairo_pattern_create_linear(0, rc.top, 0, rc.bottom);
    auto stop = [p](double at, Color c) {
        cairo_pattern_add_color_stop_rgba(p, at, ((c >> 16) & 0xFF) / 255.0,
                                          ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                          ((c >> 24) & 0xFF) / 255.0);
    };
    stop(0, top);
    stop(1, bottom);
    cairo_save(cr);
    cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(p);
}

void draw_border(cairo_t* cr, const Rect& rc, int width, Color c, int rx, int ry) {
    if (width <= 0 || (c >> 24) == 0 || rc.empty())
        return;
    cairo_save(cr);
    // A stroke is centred on its path, so moving the path in by half the width and shrinking it by
    // the width keeps the whole line inside rc: rc 0,0,100,40 at width 2 has its path at 1..99 and
    // 1..39, and the line covers 0..100 and 0..40.
    double half = width / 2.0;
    Rect inner{rc.left, rc.top, rc.right, rc.bottom};
    cairo_translate(cr, half, half);
    inner.right -= width;
    inner.bottom -= width;
    round_rect_path(cr, inner, rx, ry);
    cairo_set_line_width(cr, width);
    set_source_color(cr, c);
    cairo_stroke(cr);
    cairo_restore(cr);
}

namespace {

// source and corner are in the picture's own pixels; dest is relative to the item's top left in
// 96-DPI units; fade is an alpha from 0 to 255.
struct ImageDesc {
    std::string file;
    Rect source;
    bool has_source = false;
    Rect corner;
    Rect dest;
    bool has_dest = false;
    int fade = 255;
};

ImageDesc parse_image_desc(std::string_view desc) {
    ImageDesc d;
    // A string without both an '=' and a quote is a file name as it stands.
    if (desc.find('=') == std::string_view::npos || desc.find('\'') == std::string_view::npos) {
        d.file = std::string(desc);
        return d;
    }
    std::size_t i = 0;
    // Reads key='value' pairs separated by spaces, skipping unknown keys; it stops at the first
    // pair without an '=' or a closing quote and keeps what it read, so "file='a.png' fade='128'"
    // gives file a.png and fade 128.
    while (i < desc.size()) {
        while (i < desc.size() && desc[i] == ' ')
            ++i;
        std::size_t eq = desc.find('=', i);
        if (eq == std::string_view::npos)
            break;
        std::string key(desc.substr(i, eq - i));
        std::size_t q1 = desc.find('\'', eq);
        if (q1 == std::string_view::npos)
            break;
        std::size_t q2 = desc.find('\'', q1 + 1);
        if (q2 == std::string_view::npos)
            break;
        std::string_view value = desc.substr(q1 + 1, q2 - q1 - 1);
        if (key == "file" || key == "res") {
            d.file = std::string(value);
        } else if (key == "source") {
            d.source = parse_rect(value);
            d.has_source = true;
        } else if (key == "corner") {
            d.corner = parse_rect(value);
        } else if (key == "dest") {
            d.dest = parse_rect(value);
            d.has_dest = true;
        } else if (key == "fade") {
            // Out-of-range fades are clamped: 300 becomes 255 and -5 becomes 0.
            d.fade = std::clamp(parse_int(value), 0, 255);
        }
        i = q2 + 1;
    }
    return d;
}

void blit(cairo_t* cr, cairo_surface_t* s, double sx, double sy, double sw, double sh, double dx,
          double dy, double dw, double dh, double alpha) {
    // Empty slices are skipped, as a nine-slice edge of zero width is.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    // A slice of its own, so that smoothing never pulls in the pixels next to
    // the slice.
    cairo_surface_t* slice = cairo_surface_create_for_rectangle(s, sx, sy, sw, sh);
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, dw, dh);
    cairo_clip(cr);
    cairo_translate(cr, dx, dy);
    // After the translate, the scale maps the slice's size onto the destination: 10 source pixels
    // into 20 gives a factor of 2.
    cairo_scale(cr, dw / sw, dh / sh);
    cairo_set_source_surface(cr, slice, 0, 0);
    // PAD repeats the slice's edge pixels past its border, so filtering does not fade its edges
    // toward transparent.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
    cairo_surface_destroy(slice);
}

int scaled(int v, int percent) {
    // Integer scaling truncates: 7 at 150 % gives 10.
    return v * percent / 100;
}

}  // namespace

std::string image_file_of(std::string_view desc) {
    return parse_image_desc(desc).file;
}

namespace {

// Where a description draws into item.
Rect dest_of(const ImageDesc& d, const Rect& item, int scale_percent) {
    // Without dest the whole item is used; otherwise dest's offsets are scaled and added to the
    // item's top left: item left 100, dest left 4 at 150 % gives 106.
    if (!d.has_dest)
        return item;
    return Rect{item.left + scaled(d.dest.left, scale_percent),
                item.top + scaled(d.dest.top, scale_percent),
                item.left + scaled(d.dest.right, scale_percent),
                item.top + scaled(d.dest.bottom, scale_percent)};
}

bool nine_slices_of(const ImageDesc& d) {
    const Rect& c = d.corner;
    // Any nonzero corner inset makes the picture nine slices.
    return c.left != 0 || c.top != 0 || c.right != 0 || c.bottom != 0;
}

// The size a description's picture is decoded at: a picture drawn whole
// into its box at the box's size; one drawn in slices needs its own pixel
// positions.
DecodeSize decode_size_of(const ImageDesc& d, const Rect& dst) {
    // Sliced and source-cut pictures are asked for with a default DecodeSize, since their cuts are
    // in the picture's own pixel positions.
    if (d.has_source || nine_slices_of(d))
        return {};
    return DecodeSize{dst.width(), dst.height()};
}

}  // namespace

ImageState image_state(const Rect& item, std::string_view desc, int scale_percent) {
    if (desc.empty())
        return ImageState::kNone;
    const ImageDesc d = parse_image_desc(desc);
    // Same destination and decode size as draw_image, so the state reported is for the picture
    // draw_image would ask for.
    return Resources::instance().image_state(d.file,
                                             decode_size_of(d, dest_of(d, item, scale_percent)));
}

bool draw_image(cairo_t* cr, const Rect& item, std::string_view desc, int scale_percent,
                std::shared_ptr<Image>* held) {
    if (desc.empty())
        return true;
    ImageDesc d = parse_image_desc(desc);
    const Rect dst = dest_of(d, item, scale_percent);
    const Rect& c = d.corner;
    const bool nine_slices = nine_slices_of(d);
    const DecodeSize at = decode_size_of(d, dst);
    bool waiting = false;
    // The cache sets waiting when the picture is being decoded and not yet available.
    auto img = Resources::instance().image(d.file, at, &waiting);
    if (held != nullptr) {
        // While the next picture decodes, the one shown before stays.
        if (!img && waiting && *held)
            img = *held;
        else
            *held = img;
    }
    if (!img)
        return false;
    // The source rectangle is cut to the picture's size on the right and bottom, so a source
    // reaching past the picture shrinks.
    Rect src = d.has_source ? d.source : Rect{0, 0, img->width, img->height};
    src.right = std::min(src.right, img->width);
    src.bottom = std::min(src.bottom, img->height);
    // fade becomes an alpha: 128 gives about 0.5.
    double a = d.fade / 255.0;
    if (!nine_slices) {
        blit(cr, img->surface, src.left, src.top, src.width(), src.height(), dst.left, dst.top,
             dst.width(), dst.height(), a);
        return true;
    }
    // Nine slices: the corners keep their size (scaled), the edges and the
    // middle stretch.
    int dl = scaled(c.left, scale_percent), dt = scaled(c.top, scale_percent);
    int dr = scaled(c.right, scale_percent), db = scaled(c.bottom, scale_percent);
    // Four cut positions per axis make three columns: a source 0..30 wide with left and right
    // corners of 4 gives 0, 4, 26, 30.
    double sxs[4] = {double(src.left), double(src.left + c.left), double(src.right - c.right),
                     double(src.right)};
    double sys[4] = {double(src.top), double(src.top + c.top), double(src.bottom - c.bottom),
                     double(src.bottom)};
    double dxs[4] = {double(dst.left), double(dst.left + dl), double(dst.right - dr),
                     double(dst.right)};
    double dys[4] = {double(dst.top), double(dst.top + dt), double(dst.bottom - db),
                     double(dst.bottom)};
    // Nine blits: the corners keep their (scaled) size, the edges stretch along one axis and the
    // middle along both.
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            blit(cr, img->surface, sxs[col], sys[row], sxs[col + 1] - sxs[col],
                 sys[row + 1] - sys[row], dxs[col], dys[row], dxs[col + 1] - dxs[col],
                 dys[row + 1] - dys[row], a);
        }
    }
    return true;
}

namespace {

PangoFontDescription* font_description(const FontSpec& font) {
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, font.face.c_str());
    // The size is absolute device pixels rather than points, at least 1, in pango units.
    pango_font_description_set_absolute_size(fd, std::max(1, font.size) * PANGO_SCALE);
    pango_font_description_set_weight(fd, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(fd, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return fd;
}

PangoLayout* make_layout(cairo_t* cr, std::string_view text, const FontSpec& font, unsigned style,
                         int width) {
    install_font_aliases();
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // Text is as wide on every surface as where it was measured: without
    // metric hinting and rounded glyph positions, whose rounding happens in
    // the surface's own units (at a display scale of 2 the drawn
    // "138****0000" came out 5 pixels wider than measured, and its last
    // digit was cut).
    PangoContext* context = pango_layout_get_context(layout);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
    // Tells the layout its context's options changed, so the font options above take effect for
    // this layout.
    pango_layout_context_changed(layout);
    PangoFontDescription* fd = font_description(font);
    pango_layout_set_font_description(layout, fd);
    pango_font_description_free(fd);
    // The length is passed explicitly, so the string_view needs no terminating null.
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    if (font.underline)
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    // A line broken inside a word (an address, a command) gets no hyphen:
    // the text reads, and is typed, as it is.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout, attrs);
    // The layout keeps its own reference to the list, so this one is released.
    pango_attr_list_unref(attrs);
    // Only with a width do wrapping, ellipsis and alignment apply; DT_WORDBREAK wins over
    // DT_END_ELLIPSIS and DT_CENTER over DT_RIGHT.
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        if (style & DT_WORDBREAK) {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        } else if (style & DT_END_ELLIPSIS) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
        if (style & DT_CENTER) {
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        } else if (style & DT_RIGHT) {
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
        }
    }
    return layout;
}

// A context for measuring: an image surface needs no display.
cairo_t* measuring_context() {
    // One surface for every thread; each thread gets its own context on it, as a cairo context
    // must not be used from two threads at once.
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    thread_local cairo_t* cr = cairo_create(surface);
    return cr;
}

}  // namespace

namespace {

// The layout draw_text shows in rc and where its top left corner goes.
PangoLayout* placed_layout(cairo_t* cr, const Rect& rc, std::string_view text, const FontSpec& font,
                           unsigned style, double* x, double* y) {
    bool wrap = (style & DT_WORDBREAK) != 0;
    bool ellipsis = (style & DT_END_ELLIPSIS) != 0;
    // The box width goes to pango only for wrapping or ellipsis; pango then aligns within it, so
    // horizontal placement below is done by hand only for plain text.
    PangoLayout* layout = make_layout(cr, text, font, style, wrap || ellipsis ? rc.width() : 0);
    if (!wrap)
        pango_layout_set_single_paragraph_mode(layout, TRUE);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    *x = rc.left;
    if (!wrap && !ellipsis) {
        // Centred text in a 100-pixel box that is 40 pixels wide starts at 30; text wider than the
        // box gets a negative offset and overflows both sides equally.
        if (style & DT_CENTER) {
            *x = rc.left + (rc.width() - w) / 2.0;
        } else if (style & DT_RIGHT) {
            *x = rc.right - w;
        }
    }
    *y = rc.top;
    // Vertical placement is always by hand: top 10, height 30 and text height 16 centred gives 17.
    if (style & DT_VCENTER) {
        *y = rc.top + (rc.height() - h) / 2.0;
    } else if (style & DT_BOTTOM) {
        *y = rc.bottom - h;
    }
    *x = std::round(*x);
    *y = std::round(*y);
    return layout;
}

}  // namespace

void draw_text(cairo_t* cr, const Rect& rc, std::string_view text, Color color,
               const FontSpec& font, unsigned style) {
    // Empty text or an empty box draws nothing; the clip cuts text that overflows the box.
    if (text.empty() || rc.empty())
        return;
    cairo_save(cr);
    cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
    cairo_clip(cr);
    double x = 0, y = 0;
    PangoLayout* layout = placed_layout(cr, rc, text, font, style, &x, &y);
    set_source_color(cr, color);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
}

bool text_fits(const Rect& rc, std::string_view text, const FontSpec& font, unsigned style,
               Rect* ink) {
    if (text.empty())
        return true;
    cairo_t* cr = measuring_context();
    double x = 0, y = 0;
    // The same placement as draw_text, on the measuring context, so the ink found is where drawing
    // puts it.
    PangoLayout* layout = placed_layout(cr, rc, text, font, style, &x, &y);
    PangoRectangle inked{}, logical{};
    pango_layout_get_pixel_extents(layout, &inked, &logical);
    const bool ellipsized = pango_layout_is_ellipsized(layout) != FALSE;
    g_object_unref(layout);
    // A whitespace-only text has no ink: it fits where it has room at all.
    if (inked.width == 0 || inked.height == 0)
        return !rc.empty() && !ellipsized;
    // Ink extents are relative to the layout's origin, shifted here by the rounded origin; the
    // casts lose nothing because x and y are already whole.
    Rect r{static_cast<int>(x) + inked.x, static_cast<int>(y) + inked.y,
           static_cast<int>(x) + inked.x + inked.width,
           static_cast<int>(y) + inked.y + inked.height};
    if (ink != nullptr)
        *ink = r;
    // Anti-aliasing may touch the pixel beyond the edge.
    constexpr int kSlack = 1;
    // With the one pixel of slack, ink ending at 101 in a box ending at 100 fits, while ink ending
    // at 102 does not.
    return !ellipsized && r.left >= rc.left - kSlack && r.top >= rc.top - kSlack &&
           r.right <= rc.right + kSlack && r.bottom <= rc.bottom + kSlack;
}

// Measures the layout alone, without box placement; with DT_WORDBREAK and a wrap_width the height
// is that of the wrapped lines.
Size measure_text(std::string_view text, const FontSpec& font, unsigned style, int wrap_width) {
    cairo_t* cr = measuring_context();
    PangoLayout* layout = make_layout(cr, text, font, style, wrap_width);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return {w, h};
}

int text_cell_width(std::string_view text, const std::string& face, int cell_height) {
    if (cell_height <= 0)
        return 0;
    install_font_aliases();
    // The em size whose ascent plus descent is the cell height.
    static std::mutex mutex;
    static std::map<std::string, double> ratio_of;
    double ratio;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ratio_of.find(face);
        if (it == ratio_of.end()) {
            cairo_t* cr = measuring_context();
            PangoContext* ctx = pango_cairo_create_context(cr);
            // Probes the face at an em size of 100 pixels; the ratio is 100 over its ascent plus
            // descent.
            FontSpec probe{face, 100};
            PangoFontDescription* fd = font_description(probe);
            PangoFontMetrics* m = pango_context_get_metrics(ctx, fd, nullptr);
            double cell = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) /
                          double(PANGO_SCALE);
            pango_font_metrics_unref(m);
            pango_font_description_free(fd);
            g_object_unref(ctx);
            // A face whose metrics give no height gets a ratio of 1, so the cell height is used as
            // the em size.
            it = ratio_of.emplace(face, cell > 0 ? 100.0 / cell : 1.0).first;
        }
        ratio = it->second;
    }
    // With ascent plus descent 125 at size 100 the ratio is 0.8, so a cell height of 20 gives a
    // 16-pixel font, never below 1.
    FontSpec font{face, std::max(1, static_cast<int>(std::lround(cell_height * ratio)))};
    return measure_text(text, font).cx;
}

}  // namespace uikit
