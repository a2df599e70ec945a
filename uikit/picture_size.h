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
// Some pictures cost far more time than their bytes suggest, whatever the
// bounds above: a progressive JPEG whose scans are repeated thousands of
// times (each scan some 18 bytes at 2048 x 2048, each visiting every
// block), and a GIF's one-byte sub-blocks, which make gdk-pixbuf's loader
// move what it holds for each when they come in one piece. decode_pixbuf
// therefore gives up once the decoding thread has spent the bound's
// processor time: a JPEG is decoded by libjpeg itself, whose progress
// monitor reads the time (and the stop) at every row of blocks; the other
// formats are fed to gdk-pixbuf's loader in pieces cut to the format (see
// decode_pieces), the time read between two pieces.
//
// gdk-pixbuf's own header reading has no such bound and cannot be stopped:
// its PNG loader announces the size only at the image data, after it has
// inflated and kept every compressed text chunk before it (a 3.85 MB file
// of 500 zTXt chunks cost it 3.8 GB and 50 s). The size is therefore read
// by the client itself (picture_size), which walks the bytes strictly, and
// a PNG reaches its loader with only the chunks its pixels are made from:
// text, colour profiles and animation frames are skipped, whatever their
// number or size.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace uikit {

inline constexpr int kPictureSideMax = 4096;
inline constexpr long long kPicturePixelsMax = 2048LL * 2048;
inline constexpr int kPictureFramesMax = 300;

// Whether a picture of this size is taken: both sides from 1 to
// kPictureSideMax and at most kPicturePixelsMax pixels. It bounds the pixels
// a decoding makes; a PNG, GIF or BMP is decoded whole, so it bounds their
// own size too. A JPEG is decoded at the size it is drawn at by libjpeg's own
// scaling (1/2, 1/4, 1/8), so its own size is bounded by what that costs
// (see picture_allowed).
bool picture_size_allowed(long long width, long long height);

// What libjpeg keeps of a JPEG's coefficients while it decodes: a picture
// of more than one scan (progressive, or a first scan without every
// component) keeps whole-image coefficient buffers at its full size (64
// coefficients of 2 bytes a block), whatever the size it is decoded at.
// Nothing else bounds them: gdk-pixbuf asks libjpeg to keep within 100 MiB,
// but Debian's libjpeg-turbo does not hold to it (a progressive grey JPEG of
// 16000 x 16000, 488 MiB of coefficients, decodes). A progressive 12 MP
// photo keeps 35 MiB (4:2:0) or 70 MiB (4:4:4), one of 32 MP at 4:2:0 some
// 92 MiB; the pool's three threads hold at most three times the bound.
inline constexpr unsigned long long kJpegCoefficientBytesMax = 96ULL << 20;

// The smallest scale libjpeg decodes at (1/8).
inline constexpr int kJpegScaleMax = 8;

// A picture's size as its header gives it, read by the client itself
// without any decoder: PNG's IHDR (its first chunk), JPEG's frame header
// (SOFn), GIF's screen descriptor (grown to hold every frame's), BMP's info
// header. The bytes are walked strictly on the way, so what a decoder is
// later handed holds together and costs no more than its pixels:
//  - PNG: every chunk from IHDR to IEND, each length within the bytes, the
//    image data in one run, IEND empty; the walk ends there (bytes after
//    it are no part of the picture); the CRCs are left to the decoder. The ancillary chunks (text,
//    compressed text, colour profiles, an animation's frames, anything unknown; the program shows
//    none of them) are stepped over by their lengths.
//  - JPEG: the marker segments up to the frame header, each length within
//    the bytes, at most kJpegSegmentsMax of them; a frame header of 1 to 4
//    components and a size (no height left to a later marker). The walk
//    goes on to the first scan's header, for the coefficients its decoding
//    keeps, reading the EXIF orientation on the way.
//  - GIF: its blocks, as gif_frame_count.
//  - BMP: an info header of a kind the decoder reads, whole, of a size.
// refused, when set, says why the bytes are no picture the client decodes
// (known is then false). Bytes of none of the four formats, too short to
// tell or a file that cannot be read have known false and no refusal (the
// decoder refuses them). The cost bound (picture_cost_refusal) and the
// frame bound are the caller's.
enum class PictureFormat { kNone, kPng, kJpeg, kGif, kBmp };
inline constexpr int kJpegSegmentsMax = 256;
// No picture the program takes is larger as a file (a 32-bit BMP of 2048 x
// 2048 pixels, uncompressed, is 16 MiB; a download is at most 4 MiB).
inline constexpr unsigned long long kPictureFileBytesMax = 32ULL << 20;
struct PictureSize {
    bool known = false;
    int width = 0;  // as stored (a JPEG's before its orientation)
    int height = 0;
    PictureFormat format = PictureFormat::kNone;
    int frames = 0;                 // a GIF's, as gif_frame_count counts them
    const char* refused = nullptr;  // "a PNG whose chunks do not hold together", ...
    // A JPEG's EXIF Orientation (1 to 8; 1 when it has none or another
    // value): how the stored picture turns to be upright. 5 to 8 swap its
    // sides.
    int orientation = 1;
    // A JPEG's whole-image coefficient buffers (see kJpegCoefficientBytesMax):
    // counted for a progressive picture, for one whose first scan leaves
    // out a component, and for one whose first scan the walk did not reach.
    unsigned long long coefficient_bytes = 0;
    // Where the picture ends: after a PNG's IEND or a GIF's trailer (what
    // follows is never handed to a decoder), the bytes' end otherwise.
    std::size_t end = 0;
};
PictureSize picture_size(const std::string& bytes);
// The same for a file, read whole when it is one of the four formats and at
// most kPictureFileBytesMax bytes (a larger one is refused).
PictureSize picture_file_size(const std::string& path);

// Whether a picture of a known size costs no more to decode than the bounds
// allow; null when it does, else why not ("larger than any window shows",
// "a JPEG whose decoding keeps more coefficients than ..."):
//  - PNG, GIF, BMP: picture_size_allowed of their size.
//  - JPEG: decoded at its smallest scale (1/8) within picture_size_allowed,
//    so that whatever box it is drawn in its decoding makes no more pixels
//    than the bound (a 4032 x 3024 photo drawn in a 416 x 292 box is
//    decoded at 504 x 378); and its coefficient_bytes within
//    kJpegCoefficientBytesMax.
const char* picture_cost_refusal(const PictureSize& size);

// The frames a GIF holds, counted from its blocks without decoding, up to
// limit + 1 (counting stops there); 0 for bytes that are not a GIF. The
// blocks are walked strictly up to the trailer: a byte where no block
// starts, a block that does not end where its lengths say, or no trailer
// gives kGifMalformed. Bytes after the trailer are no part of the picture. A GIF cut short counts
// the frames before the cut (a download cut short is refused before this; gdk-pixbuf shows what
// came).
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

// How a decoding is bounded: the decoding thread's processor time, and a
// flag that ends it. Both are read at every row of blocks of a JPEG
// (libjpeg's progress monitor) and between two pieces of the other formats
// (decode_pieces).
struct DecodeBound {
    std::chrono::nanoseconds time = kPictureDecodeTime;
    const std::atomic<bool>* stop = nullptr;
};

// Where the pieces gdk-pixbuf's loader is fed end, for PNG, GIF or BMP
// bytes that picture_size has walked without refusal (for a PNG, the chunks
// its pixels are made from; a JPEG goes to libjpeg whole). The pieces grow
// with what has been fed, so a loader that works again over what it holds
// at each piece does a bounded multiple of its work in one piece, and each
// piece stays small enough to read the time between them:
//  - PNG, BMP: from kDecodePieceMin, as large as what has been fed, at most
//    kDecodePieceMax.
//  - GIF: cut between its blocks and sub-blocks. gdk-pixbuf moves what it
//    holds at each block it reads, and decodes its first frame again, from
//    its start, at each piece that ends inside it: the first frame's data
//    goes in pieces as large as what of it has been fed, the rest in small
//    ones, each within kGifPieceMoves (sub-blocks in the piece times its
//    bytes; the first frame's kGifFirstFrameMoves).
inline constexpr std::size_t kDecodePieceMin = 4096;
inline constexpr std::size_t kDecodePieceMax = 256 * 1024;
inline constexpr std::size_t kGifPieceMoves = 64 * 1024;
inline constexpr std::size_t kGifFirstFrameMoves = 64u << 20;
std::vector<std::size_t> decode_pieces(const std::string& bytes, PictureFormat format);

// The size a picture is decoded at: its own (0 x 0), or the size it is
// drawn at, which the decoder scales to while it decodes (a JPEG by
// libjpeg's own scaling, at a fraction of the work, then to the size as
// gdk-pixbuf's loader would). A picture is never
// made larger than its own size. Sizes are upright: a JPEG whose
// orientation swaps its sides is asked of its decoder with them swapped.
// A JPEG whose decoding at that size would make more pixels than
// picture_size_allowed (its own size, or a long strip in a wide box) comes
// at the first of its decoder's scales within the bound.
struct DecodeSize {
    int width = 0;
    int height = 0;
};

// What became of a decoding.
enum class Decoded {
    kPicture,  // decoded
    kRefused,  // no picture, damaged, or beyond the size or frame bounds
    kTooSlow,  // gave up after the bound's time
    kEnded,    // given up: the bound's flag, or end_all_decoding
};

// Decodes PNG, JPEG, GIF or BMP bytes (told by their first bytes; anything
// else is refused) within the bound: a reference to the picture (the
// caller unrefs it), or null with *outcome saying why. A JPEG is decoded by
// libjpeg from memory (baseline, progressive and arithmetic-coded ones;
// gdk-pixbuf's loader, fed in pieces, cannot suspend inside arithmetic
// decoding), the others by gdk-pixbuf's loader of their format. This is the
// one road of every picture's bytes into a decoder. Before any decoder sees
// them the bytes are read and walked by picture_size: a refusal there
// ("picture refused: a PNG whose chunks do not hold together"), a GIF of
// more than kPictureFramesMax frames or a cost beyond picture_cost_refusal
// is refused at once, so the decoding's memory is bounded by the pixels
// (16 MiB at most) and the decoder's own buffers; a PNG reaches its loader
// with only the chunks its pixels are made from (IHDR, PLTE, tRNS, IDAT,
// IEND), so no text or colour profile is inflated there, and an animated
// PNG shows its default image; bytes after a PNG's IEND or a GIF's trailer
// are left out. The size the decoder reads is held to the same bounds
// (libjpeg's header and its coefficient buffers to picture_cost_refusal).
// A JPEG libjpeg cannot read is refused; damage it mends (bad bytes, data
// that ends before the last row) is not, as gdk-pixbuf and browsers show it.
// Refusals and the time passed are logged ("picture refused: more than N
// ms to decode"). With size given (both sides from 1), the picture comes at
// that size, or its own where that is smaller. A JPEG comes upright,
// turned as its EXIF orientation says (as browsers show it).
GdkPixbuf* decode_pixbuf(const std::string& bytes, const DecodeBound& bound = {},
                         Decoded* outcome = nullptr, DecodeSize size = {});

// The program ends: every decoding under way gives up at its next row of
// blocks or piece, and later ones at once.
void end_all_decoding();

}  // namespace uikit
