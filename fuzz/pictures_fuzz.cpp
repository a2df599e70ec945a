// libFuzzer target over the kit's picture decoding (PNG, JPEG, GIF, BMP and
// whatever else gdk-pixbuf recognises by the first bytes): the bytes go to
// uikit::decode_image as a downloaded advertisement or game picture would.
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
    uikit::Decoded outcome = uikit::Decoded::kRefused;
    std::shared_ptr<uikit::Image> img =
        uikit::decode_image(bytes, uikit::DecodeBound{std::chrono::seconds(1)}, &outcome);
    check((img != nullptr) == (outcome == uikit::Decoded::kPicture));
    if (img == nullptr)
        return 0;
    check(uikit::picture_size_allowed(img->width, img->height));
    check(img->surface != nullptr);
    check(cairo_surface_status(img->surface) == CAIRO_STATUS_SUCCESS);
    check(cairo_image_surface_get_width(img->surface) == img->width);
    check(cairo_image_surface_get_height(img->surface) == img->height);
    check(cairo_image_surface_get_data(img->surface) != nullptr);
    return 0;
}
