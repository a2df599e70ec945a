// Drawing on any cairo surface: colours, round corners, borders, pictures
// (source rectangle, 9-slice corners, fade) and pango text.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <string_view>

#include "uikit/ui_types.h"

namespace uikit {

struct Image;

// Whether a picture can be drawn now: decoded; being decoded; or nothing to
// wait for (missing, or refused).
enum class ImageState { kReady, kWaiting, kNone };

// A font of the layout's font table, its size in device pixels (em height).
struct FontSpec {
    std::string face = "微软雅黑";
    int size = 12;
    bool bold = false;
    bool underline = false;
    bool italic = false;
};

// Text styles of a control.
enum TextStyle : unsigned {
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_TOP = 0x0,
    DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10,
    DT_SINGLELINE = 0x20,
    DT_END_ELLIPSIS = 0x8000,
};

void set_source_color(cairo_t* cr, Color c);
void fill_rect(cairo_t* cr, const Rect& rc, Color c, int round_x = 0, int round_y = 0);
// A vertical gradient from top to bottom over the rectangle.
void fill_gradient(cairo_t* cr, const Rect& rc, Color top, Color bottom);
void draw_border(cairo_t* cr, const Rect& rc, int width, Color c, int round_x = 0, int round_y = 0);
void round_rect_path(cairo_t* cr, const Rect& rc, int round_x, int round_y);

// Draws a picture description: a skin path or an absolute file, or
// "file='..' source='l,t,r,b' corner='l,t,r,b' dest='l,t,r,b' fade='0-255'".
// corner and dest are in 96-DPI units and scaled by scale_percent. False when
// the picture cannot be had. A picture drawn whole into its box (no source
// nor corner) is decoded at the box's size. held, when given, is set to the
// picture drawn (nothing when none): a control that keeps it keeps the
// picture in the cache while it shows it; while the picture asked for is
// still being decoded, the one held is drawn in its place and stays.
bool draw_image(cairo_t* cr, const Rect& item, std::string_view desc, int scale_percent,
                std::shared_ptr<Image>* held = nullptr);

// Whether the picture of a description is ready to be drawn into item as
// draw_image draws it (decoded at the size it is drawn at): kReady; kWaiting
// while it is being decoded (its decoding asked for now when it was not);
// kNone when there is nothing to wait for (missing or refused).
ImageState image_state(const Rect& item, std::string_view desc, int scale_percent);

// The file named by a picture description.
std::string image_file_of(std::string_view desc);

void draw_text(cairo_t* cr, const Rect& rc, std::string_view text, Color color,
               const FontSpec& font, unsigned style);

// Whether text drawn by draw_text into rc shows whole: all of its ink inside
// rc (a pixel of anti-aliasing aside) and nothing left out for an ellipsis.
// ink, where given, receives where the ink goes (only for a text with ink).
bool text_fits(const Rect& rc, std::string_view text, const FontSpec& font, unsigned style,
               Rect* ink = nullptr);

// Width and height in pixels of text in the font, measured without a display.
Size measure_text(std::string_view text, const FontSpec& font, unsigned style = DT_SINGLELINE,
                  int wrap_width = 0);

// Width in pixels of text in a font of the given cell height (ascent plus
// descent), normal weight.
int text_cell_width(std::string_view text, const std::string& face, int cell_height);

}  // namespace uikit
