// libFuzzer target over the kit's picture size check and decoding (PNG,
// JPEG, GIF, BMP, and anything else, which both refuse): the bytes go to
// uikit::picture_size, the client's own header reading and walk of the
// bytes (the size check of every downloaded and kept picture), and to
// uikit::decode_image as a downloaded advertisement or game picture would.
// A size the check gives is a size; a picture decoded is one the check took,
// of the size it read (a GIF's at most: its frames may lie inside the size;
// a JPEG's upright, at one of its decoder's scales).
// A picture it hands back is within the size bound and has a whole surface
// of its size; a size beyond the bound is refused before the pixels are
// allocated (the run's memory limit shows a decoder that allocated them).
// Each decoding is bounded to 1 s of processor time, the program's bound
// made shorter: a decoding that is not bounded whatever the shape (the
// seeds hold a many-scan progressive JPEG, a junk-padded GIF and one of
// one-byte sub-blocks, see picture_seeds.cpp) passes libFuzzer's per-input
// time-out. A crash or a sanitizer report is a fault.
#include <cairo.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uikit/picture_size.h"
#include "uikit/ui_resource.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const uikit::PictureSize shape = uikit::picture_size(bytes);
    check(!shape.known || (shape.refused == nullptr && shape.width > 0 && shape.height > 0));
    check(shape.refused == nullptr || shape.format != uikit::PictureFormat::kNone);
    uikit::Decoded outcome = uikit::Decoded::kRefused;
    std::shared_ptr<uikit::Image> img =
        uikit::decode_image(bytes, uikit::DecodeBound{std::chrono::seconds(1)}, &outcome);
    check((img != nullptr) == (outcome == uikit::Decoded::kPicture));
    if (img == nullptr)
        return 0;
    check(uikit::picture_size_allowed(img->width, img->height));
    check(shape.known && uikit::picture_cost_refusal(shape) == nullptr);
    if (shape.format == uikit::PictureFormat::kGif) {
        check(img->width <= shape.width && img->height <= shape.height);
    } else if (shape.format == uikit::PictureFormat::kJpeg) {
        // Upright, at its own size or the first of libjpeg's scales within
        // the bound.
        const bool swapped = shape.orientation >= 5;
        const int w = swapped ? shape.height : shape.width;
        const int h = swapped ? shape.width : shape.height;
        bool scaled = false;
        for (int d = 1; d <= uikit::kJpegScaleMax; d *= 2)
            scaled = scaled || (img->width == (w + d - 1) / d && img->height == (h + d - 1) / d);
        check(scaled);
    } else {
        check(img->width == shape.width && img->height == shape.height);
    }
    check(img->surface != nullptr);
    check(cairo_surface_status(img->surface) == CAIRO_STATUS_SUCCESS);
    check(cairo_image_surface_get_width(img->surface) == img->width);
    check(cairo_image_surface_get_height(img->surface) == img->height);
    check(cairo_image_surface_get_data(img->surface) != nullptr);
    return 0;
}
