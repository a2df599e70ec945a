// How large a picture the program takes, and a picture's size read from its
// header alone. The largest picture a window shows is a background as large
// as the main window (1000 x 640; the acceleration page's 1600 x 1160 is
// drawn into it); on a screen of twice the scale that is 2000 x 1280. A
// picture is taken up to 4096 pixels a side and 2048 x 2048 pixels in all,
// so none costs more than 16 MiB decoded; anything larger (a 40000 x 2 strip,
// a 12000 x 12000 square) is refused before its pixels are allocated.
#pragma once

#include <string>

namespace uikit {

inline constexpr int kPictureSideMax = 4096;
inline constexpr long long kPicturePixelsMax = 2048LL * 2048;

// Whether a picture of this size is taken: both sides from 1 to
// kPictureSideMax and at most kPicturePixelsMax pixels.
bool picture_size_allowed(long long width, long long height);

// A picture's size as its header gives it, read without decoding its pixels
// (gdk-pixbuf's header reading). known is false when the bytes are no
// picture the decoder knows, or too short to tell.
struct PictureSize {
    bool known = false;
    int width = 0;
    int height = 0;
};
PictureSize picture_file_size(const std::string& path);

}  // namespace uikit
