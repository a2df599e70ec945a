#include "uikit/picture_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace uikit {

bool picture_size_allowed(long long width, long long height) {
    return width >= 1 && height >= 1 && width <= kPictureSideMax && height <= kPictureSideMax &&
           width * height <= kPicturePixelsMax;
}

PictureSize picture_file_size(const std::string& path) {
    PictureSize size;
    // Reads as far as the header and stops before any pixel is allocated.
    if (gdk_pixbuf_get_file_info(path.c_str(), &size.width, &size.height) != nullptr)
        size.known = true;
    return size;
}

}  // namespace uikit
