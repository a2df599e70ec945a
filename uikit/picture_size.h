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
//
// Some pictures cost gdk-pixbuf far more time than their bytes suggest,
// whatever the bounds above: a progressive JPEG whose scans are repeated
// thousands of times is painted whole after each scan (8 ms a scan at
// 2048 x 2048, some 18 bytes each), a GIF's junk bytes or one-byte
// sub-blocks make its loader move its whole buffer for each when they come
// in one piece. decode_pixbuf therefore feeds the loader small pieces and
// gives up once the decoding thread has spent the bound's processor time.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <chrono>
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
// limit + 1 (counting stops there); 0 for bytes that are not a GIF. The
// blocks are walked strictly: a byte where no block starts, or a block that
// does not end where its lengths say (bytes after the trailer included),
// gives kGifMalformed. A GIF cut short counts the frames before the cut (a
// download cut short is refused before this; gdk-pixbuf shows what came).
inline constexpr int kGifMalformed = -1;
int gif_frame_count(const std::string& bytes, int limit = kPictureFramesMax);

// Whether the bytes cost no more to decode than a still picture should: not
// a GIF of more than kPictureFramesMax frames, nor one whose blocks do not
// hold together.
bool picture_frames_allowed(const std::string& bytes);

// The same for a file; a file that cannot be read is left to the decoder
// (true). frames is set to the count found (up to kPictureFramesMax + 1, or
// kGifMalformed).
bool picture_file_frames_allowed(const std::string& path, int* frames = nullptr);

// The processor time a picture may take to decode. A picture a window
// shows, 2048 x 2048 at most, decodes in a tenth of a second or two.
inline constexpr std::chrono::milliseconds kPictureDecodeTime{3000};

// How a decoding is bounded: the decoding thread's processor time (the
// bytes go to the loader kDecodePiece at a time, the time read after each
// piece), and a flag that ends it at the next piece.
struct DecodeBound {
    std::chrono::nanoseconds time = kPictureDecodeTime;
    const std::atomic<bool>* stop = nullptr;
};
inline constexpr std::size_t kDecodePiece = 64;

// What became of a decoding.
enum class Decoded {
    kPicture,  // decoded
    kRefused,  // no picture, damaged, or beyond the size or frame bounds
    kTooSlow,  // gave up after the bound's time
    kEnded,    // given up: the bound's flag, or end_all_decoding
};

// Decodes PNG, JPEG, GIF or BMP bytes (told by their first bytes; anything
// else is refused) with gdk-pixbuf's loader of that format, within the
// bound: a reference to the picture (the caller unrefs it), or null with
// *outcome saying why. A GIF is first checked with
// picture_frames_allowed, and the size the header announces with
// picture_size_allowed before the pixels are allocated. Refusals and the
// time passed are logged ("picture refused: more than N ms to decode").
GdkPixbuf* decode_pixbuf(const std::string& bytes, const DecodeBound& bound = {},
                         Decoded* outcome = nullptr);

// The program ends: every decoding under way gives up at its next piece,
// and later ones at once.
void end_all_decoding();

}  // namespace uikit
