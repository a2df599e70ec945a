// How large a picture the program takes, and a picture's size read from its
// header alone. The largest picture a window shows is a background as large
// as the main window (1000 x 640; the acceleration page's 1600 x 1160 is
// drawn into it); on a screen of twice the scale that is 2000 x 1280. A
// picture is taken up to 4096 pixels a side and 2048 x 2048 pixels in all,
// so none costs more than 16 MiB decoded; anything larger (a 40000 x 2 strip,
// a 12000 x 12000 square) is refused before its pixels are allocated.
//
// The program shows still pictures, but gdk-pixbuf decodes every frame of an
// animated GIF, and its time grows with the square of the frame count (a
// 16 x 16 GIF of 150,000 empty frames, 3.3 MB, takes minutes). The frames are
// counted from the GIF's blocks before anything decodes it; a GIF of more
// than kPictureFramesMax frames is refused like an oversized picture.
#pragma once

#include <string>

namespace uikit {

inline constexpr int kPictureSideMax = 4096;
inline constexpr long long kPicturePixelsMax = 2048LL * 2048;
inline constexpr int kPictureFramesMax = 300;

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

// The frames a GIF holds, counted from its blocks without decoding, up to
// limit + 1 (counting stops there); 0 for bytes that are not a GIF. A GIF cut
// short counts the frames before the cut.
int gif_frame_count(const std::string& bytes, int limit = kPictureFramesMax);

// Whether the bytes cost no more to decode than a still picture should: not
// a GIF of more than kPictureFramesMax frames.
bool picture_frames_allowed(const std::string& bytes);

// The same for a file; a file that cannot be read is left to the decoder
// (true). frames is set to the count found (up to kPictureFramesMax + 1).
bool picture_file_frames_allowed(const std::string& path, int* frames = nullptr);

}  // namespace uikit
