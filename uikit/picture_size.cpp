#include "uikit/picture_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "utilities/util/util_log.h"

// After <cstdio>: libjpeg's header uses FILE and size_t without including
// what declares them.
#include <jpeglib.h>

namespace uikit {
namespace {

std::atomic<bool> all_decoding_ended{false};

long long thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The loader's size, announced from the picture's header before any pixel
// is allocated. A size beyond the bound is set to 0 x 0, which tells the
// loader to stop (as gdk-pixbuf's own header-only reading does).
struct HeaderSize {
    int width = 0;
    int height = 0;
    bool refused = false;
    DecodeSize wanted;  // 0 x 0: the picture's own
    PictureFormat format = PictureFormat::kNone;
};

// libjpeg's size at the scale 1/denom.
long long jpeg_scaled(long long side, int denom) {
    return (side + denom - 1) / denom;
}

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* size = static_cast<HeaderSize*>(data);
    size->width = width;
    size->height = height;
    PictureSize announced;
    announced.format = size->format;
    announced.width = width;
    announced.height = height;
    if (width < 1 || height < 1 || picture_cost_refusal(announced) != nullptr) {
        size->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        return;
    }
    const DecodeSize& w = size->wanted;
    if (w.width >= 1 && w.height >= 1 && (w.width < width || w.height < height))
        gdk_pixbuf_loader_set_size(loader, std::min(w.width, width), std::min(w.height, height));
}

// The scale (1/denom) a JPEG of width x height is decoded at for the size
// wanted (as stored; 0 x 0 its own), and the size it then comes at: the
// smallest of libjpeg's scales (1/1, 1/2, 1/4, 1/8) that still covers the
// size wanted, scaled after to that size, as gdk-pixbuf's loader does.
// Where those pixels pass the bound, the first scale within it instead (the
// picture comes smaller; the drawing stretches it).
struct JpegScale {
    int denom = 1;
    int width = 0;  // what it comes at
    int height = 0;
};
JpegScale jpeg_scale(int width, int height, DecodeSize wanted) {
    JpegScale s;
    s.width = width;
    s.height = height;
    if (wanted.width >= 1 && wanted.height >= 1) {
        s.width = std::min(wanted.width, width);
        s.height = std::min(wanted.height, height);
    }
    while (s.denom < kJpegScaleMax && jpeg_scaled(width, s.denom * 2) >= s.width &&
           jpeg_scaled(height, s.denom * 2) >= s.height)
        s.denom *= 2;
    if (!picture_size_allowed(jpeg_scaled(width, s.denom), jpeg_scaled(height, s.denom))) {
        while (s.denom < kJpegScaleMax &&
               !picture_size_allowed(jpeg_scaled(width, s.denom), jpeg_scaled(height, s.denom)))
            s.denom *= 2;
        s.width = static_cast<int>(jpeg_scaled(width, s.denom));
        s.height = static_cast<int>(jpeg_scaled(height, s.denom));
    }
    return s;
}

// One JPEG decoding with libjpeg. The error manager ends it through a long
// jump; so does the progress monitor, which libjpeg calls for every row of
// blocks it reads and every row of pixels it paints (and between scans),
// when the stop is set or the decoding thread has spent its time: the stop
// is seen within a row of blocks, the time within a few, whatever the
// picture's shape.
struct JpegRun {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    const DecodeBound* bound = nullptr;
    long long start = 0;
    std::size_t bytes = 0;
    Decoded given_up = Decoded::kRefused;  // why the jump was taken
    std::size_t read = 0;                  // the bytes read when it gave up
    unsigned calls = 0;                    // of the progress monitor
    char message[JMSG_LENGTH_MAX] = {};
    JpegScale scale;  // what the picture comes at
    GdkPixbuf* pixels = nullptr;
    std::vector<JSAMPLE> cmyk_row;
};

bool decoding_ended(const DecodeBound& bound) {
    return all_decoding_ended.load(std::memory_order_relaxed) ||
           (bound.stop != nullptr && bound.stop->load(std::memory_order_relaxed));
}

JpegRun& run_of(j_common_ptr cinfo) {
    return *static_cast<JpegRun*>(cinfo->client_data);
}

[[noreturn]] void jpeg_error(j_common_ptr cinfo) {
    JpegRun& run = run_of(cinfo);
    (*cinfo->err->format_message)(cinfo, run.message);
    run.given_up = Decoded::kRefused;
    std::longjmp(run.jump, 1);
}

// Warnings (damaged data libjpeg mends, bytes that end before the last
// row, whose rows it leaves grey) are no refusal, as in gdk-pixbuf's loader
// and browsers; nothing is printed.
void jpeg_quiet(j_common_ptr) {}
void jpeg_no_message(j_common_ptr, int) {}

// The stop is read at every call, the processor time (a system call of a
// microsecond or two, against a row of blocks' work of some microseconds)
// at every kJpegClockCalls-th.
constexpr unsigned kJpegClockCalls = 16;

void jpeg_progress(j_common_ptr cinfo) {
    JpegRun& run = run_of(cinfo);
    if (decoding_ended(*run.bound))
        run.given_up = Decoded::kEnded;
    else if (++run.calls % kJpegClockCalls == 0 &&
             thread_cpu_ns() - run.start > run.bound->time.count())
        run.given_up = Decoded::kTooSlow;
    else
        return;
    if (run.cinfo.src != nullptr)
        run.read = run.bytes - run.cinfo.src->bytes_in_buffer;
    std::longjmp(run.jump, 1);
}

// The bytes of libjpeg's whole-image coefficient buffers for the header it
// read: a picture of more than one scan keeps every component's blocks,
// rounded up to its sampling factors, 64 coefficients of 2 bytes each.
unsigned long long jpeg_buffered_bytes(j_decompress_ptr cinfo) {
    if (!jpeg_has_multiple_scans(cinfo))
        return 0;
    unsigned long long bytes = 0;
    for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info& comp = cinfo->comp_info[c];
        auto up = [](unsigned long long n, unsigned long long m) { return (n + m - 1) / m * m; };
        bytes += up(comp.width_in_blocks, static_cast<unsigned>(comp.h_samp_factor)) *
                 up(comp.height_in_blocks, static_cast<unsigned>(comp.v_samp_factor)) * 64 * 2;
    }
    return bytes;
}

// The decoding proper, apart so that nothing it leaves behind at a long
// jump needs destroying: the run holds the pixels made so far.
bool jpeg_decode_into(JpegRun& run, const std::string& bytes, DecodeSize wanted) {
    if (setjmp(run.jump) != 0)
        return false;
    jpeg_decompress_struct& cinfo = run.cinfo;
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &run.progress;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    // The bounds on what libjpeg itself read (the walk read the same).
    PictureSize read;
    read.format = PictureFormat::kJpeg;
    read.width = static_cast<int>(std::min<JDIMENSION>(cinfo.image_width, 0x7fffffff));
    read.height = static_cast<int>(std::min<JDIMENSION>(cinfo.image_height, 0x7fffffff));
    read.coefficient_bytes = jpeg_buffered_bytes(&cinfo);
    if (const char* costly = picture_cost_refusal(read)) {
        LOG_ERROR("picture of %d x %d pixels refused: %s", read.width, read.height, costly);
        return false;
    }
    run.scale = jpeg_scale(read.width, read.height, wanted);
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(run.scale.denom);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    if (!picture_size_allowed(cinfo.output_width, cinfo.output_height))
        return false;
    // Allocated before libjpeg's own buffers, as the pixels the bound allows.
    run.pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(cinfo.output_width),
                                static_cast<int>(cinfo.output_height));
    if (run.pixels == nullptr)
        return false;
    if (!jpeg_start_decompress(&cinfo) || cinfo.output_components != (cmyk ? 4 : 3))
        return false;
    guchar* const pixels = gdk_pixbuf_get_pixels(run.pixels);
    const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(run.pixels));
    const std::size_t width = cinfo.output_width;
    run.cmyk_row.resize(cmyk ? width * 4 : 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        guchar* dest = pixels + cinfo.output_scanline * stride;
        JSAMPROW row = cmyk ? run.cmyk_row.data() : dest;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            return false;
        // CMYK as Photoshop writes it (inverted), as gdk-pixbuf takes it.
        for (std::size_t x = 0; cmyk && x < width; ++x) {
            const unsigned k = run.cmyk_row[4 * x + 3];
            for (int c = 0; c < 3; ++c)
                dest[3 * x + c] = static_cast<guchar>(k * run.cmyk_row[4 * x + c] / 255);
        }
    }
    // No jpeg_finish_decompress: what follows the picture's last row (more
    // scans, for one read in a single pass) is none of the picture.
    return true;
}

// A JPEG decoded with libjpeg from memory, at the size wanted (as stored),
// within the bound. gdk-pixbuf's loader takes its bytes in pieces and
// cannot suspend inside arithmetic decoding, and paints a progressive
// picture whole after each scan; libjpeg given the whole bytes does
// neither, and its progress monitor keeps the bound.
GdkPixbuf* decode_jpeg(const std::string& bytes, DecodeSize wanted, const DecodeBound& bound,
                       Decoded& result, std::size_t& read) {
    JpegRun run;
    run.bound = &bound;
    run.start = thread_cpu_ns();
    run.bytes = read = bytes.size();
    run.cinfo.client_data = &run;
    run.cinfo.err = jpeg_std_error(&run.err);
    run.err.error_exit = jpeg_error;
    run.err.emit_message = jpeg_no_message;
    run.err.output_message = jpeg_quiet;
    run.progress.progress_monitor = jpeg_progress;
    if (decoding_ended(bound)) {
        result = Decoded::kEnded;
        return nullptr;
    }
    const bool decoded = jpeg_decode_into(run, bytes, wanted);
    jpeg_destroy_decompress(&run.cinfo);
    GdkPixbuf* pb = run.pixels;
    if (!decoded) {
        result = run.given_up;
        read = run.read;
        if (run.message[0] != '\0')
            LOG_ERROR("picture refused: %s", run.message);
        if (pb != nullptr)
            g_object_unref(pb);
        return nullptr;
    }
    const JpegScale& scale = run.scale;
    if (scale.width != gdk_pixbuf_get_width(pb) || scale.height != gdk_pixbuf_get_height(pb)) {
        GdkPixbuf* scaled =
            gdk_pixbuf_scale_simple(pb, scale.width, scale.height, GDK_INTERP_BILINEAR);
        g_object_unref(pb);
        pb = scaled;
    }
    return pb;
}

// The picture turned upright as a JPEG's EXIF orientation says (a new
// reference; null when there is no memory for it). The orientation tells
// where the stored rows and columns go: 2 mirrored, 3 upside down, 4
// flipped, 5 mirrored across its diagonal, 6 turned a quarter clockwise, 7
// mirrored across its other diagonal, 8 a quarter anticlockwise.
GdkPixbuf* upright(GdkPixbuf* stored, int orientation) {
    GdkPixbuf* turned = nullptr;
    switch (orientation) {
        case 2:
            return gdk_pixbuf_flip(stored, TRUE);
        case 3:
            return gdk_pixbuf_rotate_simple(stored, GDK_PIXBUF_ROTATE_UPSIDEDOWN);
        case 4:
            return gdk_pixbuf_flip(stored, FALSE);
        case 5:
        case 7:
            turned = gdk_pixbuf_rotate_simple(stored, GDK_PIXBUF_ROTATE_CLOCKWISE);
            if (turned != nullptr) {
                GdkPixbuf* mirrored = gdk_pixbuf_flip(turned, orientation == 5);
                g_object_unref(turned);
                return mirrored;
            }
            return nullptr;
        case 6:
            return gdk_pixbuf_rotate_simple(stored, GDK_PIXBUF_ROTATE_CLOCKWISE);
        case 8:
            return gdk_pixbuf_rotate_simple(stored, GDK_PIXBUF_ROTATE_COUNTERCLOCKWISE);
        default:
            return GDK_PIXBUF(g_object_ref(stored));
    }
}

void free_error(GError*& err) {
    if (err != nullptr)
        g_error_free(err);
    err = nullptr;
}

}  // namespace

bool picture_size_allowed(long long width, long long height) {
    return width >= 1 && height >= 1 && width <= kPictureSideMax && height <= kPictureSideMax &&
           width * height <= kPicturePixelsMax;
}

const char* picture_cost_refusal(const PictureSize& size) {
    if (size.format != PictureFormat::kJpeg)
        return picture_size_allowed(size.width, size.height) ? nullptr
                                                             : "larger than any window shows";
    if (size.width < 1 || size.height < 1 ||
        !picture_size_allowed(jpeg_scaled(size.width, kJpegScaleMax),
                              jpeg_scaled(size.height, kJpegScaleMax)))
        return "larger than any window shows";
    if (size.coefficient_bytes > kJpegCoefficientBytesMax)
        return "a JPEG whose decoding keeps more than 96 MiB of coefficients";
    return nullptr;
}

namespace {

std::uint32_t be32(const std::string& b, std::size_t i) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[i])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b[i + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[i + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(b[i + 3])};
}

std::uint32_t be16(const std::string& b, std::size_t i) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[i])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(b[i + 1])};
}

std::uint32_t le(const std::string& b, std::size_t i, int bytes) {
    std::uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = (v << 8) | static_cast<std::uint8_t>(b[i + static_cast<std::size_t>(k)]);
    return v;
}

PictureFormat format_of(const std::string& bytes) {
    auto starts = [&bytes](const char* magic, std::size_t size) {
        return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return PictureFormat::kPng;
    if (starts("\xff\xd8\xff", 3))
        return PictureFormat::kJpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return PictureFormat::kGif;
    if (starts("BM", 2))
        return PictureFormat::kBmp;
    return PictureFormat::kNone;
}

// The chunks gdk-pixbuf's PNG loader makes the pixels from: the header, the
// palette and its transparency, the image data and the end. The loader
// reads nothing else into the picture (no gamma, no colour profile).
bool png_pixel_chunk(const char* type) {
    return std::memcmp(type, "IHDR", 4) == 0 || std::memcmp(type, "PLTE", 4) == 0 ||
           std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "IDAT", 4) == 0 ||
           std::memcmp(type, "IEND", 4) == 0;
}

// Walks a PNG's chunks strictly from its signature to IEND: IHDR first,
// every length within the bytes, the image data in one run, IEND empty and
// last; the CRCs are left to the decoder. Ancillary chunks (text, colour
// profiles, an animation's frames, anything unknown) are stepped over by
// their lengths, so the walk costs the number of chunks whatever they hold.
// pixels, when given, receives the picture with only the chunks its pixels
// are made from.
void png_walk(const std::string& b, PictureSize& size, std::string* pixels) {
    const std::size_t n = b.size();
    if (n < 8 + 8 + 13 + 4 || be32(b, 8) != 13 || b.compare(12, 4, "IHDR") != 0) {
        size.refused = "a PNG whose first chunk is not its header";
        return;
    }
    const std::uint32_t w = be32(b, 16), h = be32(b, 20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
        size.refused = "a PNG whose header gives no size";
        return;
    }
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    if (pixels != nullptr) {
        pixels->clear();
        pixels->reserve(n);
        pixels->append(b, 0, 8);
    }
    enum { kBeforeData, kInData, kAfterData } state = kBeforeData;
    std::size_t pos = 8;
    for (bool first = true;; first = false) {
        if (pos + 12 > n) {
            size.refused = "a PNG whose chunks do not hold together";  // no IEND
            return;
        }
        const std::uint32_t len = be32(b, pos);
        const char* type = b.data() + pos + 4;
        if (len > 0x7fffffffu || len > n - pos - 12) {
            size.refused = "a PNG whose chunks do not hold together";
            return;
        }
        for (int k = 0; k < 4; ++k)
            if (!std::isalpha(static_cast<unsigned char>(type[k]))) {
                size.refused = "a PNG whose chunks do not hold together";
                return;
            }
        const std::size_t next = pos + 12 + len;
        const bool critical = std::isupper(static_cast<unsigned char>(type[0])) != 0;
        bool ok = true;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            ok = state != kAfterData;
            state = kInData;
        } else {
            if (state == kInData)
                state = kAfterData;
            if (std::memcmp(type, "IHDR", 4) == 0)
                ok = first;
            else if (std::memcmp(type, "PLTE", 4) == 0)
                ok = state == kBeforeData;
            else if (std::memcmp(type, "IEND", 4) == 0)
                ok = len == 0 && state == kAfterData;  // what follows is no part of it
            else if (critical)
                ok = false;  // a critical chunk the decoder does not know
        }
        if (!ok) {
            size.refused = "a PNG whose chunks do not hold together";
            return;
        }
        if (pixels != nullptr && png_pixel_chunk(type))
            pixels->append(b, pos, next - pos);
        if (std::memcmp(type, "IEND", 4) == 0) {
            size.end = next;
            break;
        }
        pos = next;
    }
    size.known = true;
}

bool jpeg_frame_marker(std::uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The orientation an EXIF segment's payload (after "Exif\0\0": a TIFF
// header and its first directory) gives in its Orientation tag (0x0112,
// exactly one SHORT, from 1 to 8); 0 when it gives none. A tag of another
// type or count is none, as browsers take it. Every offset is checked
// against the payload.
int exif_orientation(const std::string& b, std::size_t tiff, std::size_t end) {
    if (end < tiff + 8)
        return 0;
    const bool little = b.compare(tiff, 4, std::string("II*\0", 4)) == 0;
    if (!little && b.compare(tiff, 4, std::string("MM\0*", 4)) != 0)
        return 0;
    auto u16 = [&](std::size_t i) { return little ? le(b, i, 2) : be16(b, i); };
    auto u32 = [&](std::size_t i) { return little ? le(b, i, 4) : be32(b, i); };
    const std::size_t length = end - tiff;
    const std::uint32_t ifd = u32(tiff + 4);
    if (ifd > length || length - ifd < 2)
        return 0;
    const std::uint32_t entries = u16(tiff + ifd);
    for (std::uint32_t k = 0; k < entries; ++k) {
        const std::size_t at = ifd + 2 + 12ull * k;
        if (at + 12 > length)
            return 0;
        if (u16(tiff + at) != 0x0112)
            continue;
        // One SHORT, its value in the entry's first two bytes.
        if (u16(tiff + at + 2) != 3 || u32(tiff + at + 4) != 1)
            return 0;
        const std::uint32_t value = u16(tiff + at + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
    }
    return 0;
}

// The bytes of libjpeg's whole-image coefficient buffers for a frame header
// at pos (after its length): for each component its blocks, rounded up to
// its sampling factors, 64 coefficients of 2 bytes each.
unsigned long long jpeg_coefficient_bytes(const std::string& b, std::size_t pos,
                                          std::uint32_t components) {
    const unsigned long long height = be16(b, pos + 3), width = be16(b, pos + 5);
    auto factor = [](unsigned v) { return std::clamp(v, 1u, 4u); };
    unsigned h_max = 1, v_max = 1;
    for (std::uint32_t c = 0; c < components; ++c) {
        const auto sampling = static_cast<std::uint8_t>(b[pos + 9 + 3 * c]);
        h_max = std::max(h_max, factor(sampling >> 4));
        v_max = std::max(v_max, factor(sampling & 15u));
    }
    unsigned long long bytes = 0;
    for (std::uint32_t c = 0; c < components; ++c) {
        const auto sampling = static_cast<std::uint8_t>(b[pos + 9 + 3 * c]);
        const unsigned h = factor(sampling >> 4), v = factor(sampling & 15u);
        auto up = [](unsigned long long n, unsigned long long m) { return (n + m - 1) / m * m; };
        const unsigned long long across = up((width * h + 8ull * h_max - 1) / (8ull * h_max), h);
        const unsigned long long down = up((height * v + 8ull * v_max - 1) / (8ull * v_max), v);
        bytes += across * down * 64 * 2;
    }
    return bytes;
}

// Walks a JPEG's marker segments from its start to the frame header (SOFn),
// each length within the bytes, at most kJpegSegmentsMax of them, then on to
// the first scan's header: whether its decoding keeps the coefficients of
// the whole picture (a progressive frame, or a first scan without every
// component; also where the walk does not get there), and the orientation
// of the first EXIF segment that gives one, before or after the frame
// header.
void jpeg_walk(const std::string& b, PictureSize& size) {
    const std::size_t n = b.size();
    std::size_t pos = 2;
    bool framed = false, progressive = false;
    std::uint32_t frame_components = 0;
    unsigned long long frame_coefficients = 0;
    int orientation = 0;
    // After the frame header a walk that cannot go on counts the
    // coefficients and takes the picture (the decoder judges the rest).
    auto end_after_frame = [&](bool one_scan) {
        size.coefficient_bytes = one_scan ? 0 : frame_coefficients;
        size.orientation = orientation != 0 ? orientation : 1;
        size.known = true;
    };
    for (int segments = 0; segments <= kJpegSegmentsMax; ++segments) {
        const char* broken = "a JPEG whose markers do not hold together";
        if (pos >= n || static_cast<std::uint8_t>(b[pos]) != 0xFF) {
            if (framed)
                return end_after_frame(false);
            size.refused = broken;
            return;
        }
        while (pos < n && static_cast<std::uint8_t>(b[pos]) == 0xFF)
            ++pos;  // fill bytes
        if (pos >= n) {
            if (framed)
                return end_after_frame(false);
            size.refused = broken;
            return;
        }
        const std::uint8_t marker = static_cast<std::uint8_t>(b[pos++]);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;  // no length
        if (framed && marker == 0xDA) {
            // The first scan: its components follow its length.
            const std::uint32_t in_scan = pos + 3 <= n ? static_cast<std::uint8_t>(b[pos + 2]) : 0;
            return end_after_frame(!progressive && in_scan == frame_components);
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
            if (framed)
                return end_after_frame(false);
            size.refused = "a JPEG without a frame header";
            return;
        }
        if (marker == 0x00 || pos + 2 > n || be16(b, pos) < 2 || be16(b, pos) > n - pos) {
            if (framed)
                return end_after_frame(false);
            size.refused = broken;
            return;
        }
        const std::uint32_t len = be16(b, pos);
        if (marker == 0xE1 && orientation == 0 && len >= 8 &&
            b.compare(pos + 2, 6, "Exif\0\0", 6) == 0)
            orientation = exif_orientation(b, pos + 8, pos + len);
        if (jpeg_frame_marker(marker) && !framed) {
            // Precision, height, width, then three bytes for each component.
            const std::uint32_t components = len >= 8 ? static_cast<std::uint8_t>(b[pos + 7]) : 0;
            if (len < 8 || components < 1 || components > 4 || len != 8 + 3 * components) {
                size.refused = "a JPEG whose frame header does not hold together";
                return;
            }
            size.height = static_cast<int>(be16(b, pos + 3));
            size.width = static_cast<int>(be16(b, pos + 5));
            if (size.width == 0 || size.height == 0) {
                size.refused = "a JPEG whose frame header gives no size";
                return;
            }
            framed = true;
            frame_components = components;
            frame_coefficients = jpeg_coefficient_bytes(b, pos, components);
            // A progressive frame (SOF2, SOF6, SOF10, SOF14) keeps them all
            // whatever its scans.
            progressive = (marker & 3) == 2;
        }
        pos += len;
    }
    if (framed)
        return end_after_frame(false);
    size.refused = "a JPEG of more marker segments before its frame header than a picture has";
}

// Walks a GIF's blocks (see gif_frame_count) and takes as its size the
// screen's, grown to hold every frame counted.
void gif_walk_size(const std::string& b, PictureSize& size);

void bmp_walk(const std::string& b, PictureSize& size) {
    const std::size_t n = b.size();
    if (n < 18) {
        size.refused = "a BMP whose header is cut";
        return;
    }
    const std::uint32_t header = le(b, 14, 4);
    long long w = 0, h = 0;
    if (header == 12 && n >= 14 + 12) {
        w = le(b, 18, 2);
        h = le(b, 20, 2);
    } else if ((header == 40 || header == 52 || header == 56 || header == 64 || header == 108 ||
                header == 124) &&
               n >= 14 + header) {
        w = static_cast<std::int32_t>(le(b, 18, 4));
        h = static_cast<std::int32_t>(le(b, 22, 4));
        if (h < 0)
            h = -h;  // rows from the top
    } else {
        size.refused = "a BMP whose header is cut or of no known kind";
        return;
    }
    if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) {
        size.refused = "a BMP whose header gives no size";
        return;
    }
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    size.known = true;
}

const char* loader_type(PictureFormat format) {
    switch (format) {
        case PictureFormat::kPng:
            return "png";
        case PictureFormat::kJpeg:
            return "jpeg";
        case PictureFormat::kGif:
            return "gif";
        case PictureFormat::kBmp:
            return "bmp";
        case PictureFormat::kNone:
            break;
    }
    return nullptr;
}

PictureSize read_picture_size(const std::string& bytes, std::string* png_pixels) {
    PictureSize size;
    size.format = format_of(bytes);
    size.end = bytes.size();
    switch (size.format) {
        case PictureFormat::kNone:
            break;
        case PictureFormat::kPng:
            png_walk(bytes, size, png_pixels);
            break;
        case PictureFormat::kJpeg:
            jpeg_walk(bytes, size);
            break;
        case PictureFormat::kGif:
            gif_walk_size(bytes, size);
            break;
        case PictureFormat::kBmp:
            bmp_walk(bytes, size);
            break;
    }
    if (size.refused != nullptr)
        size.known = false;
    return size;
}

}  // namespace

PictureSize picture_size(const std::string& bytes) {
    return read_picture_size(bytes, nullptr);
}

PictureSize picture_file_size(const std::string& path) {
    PictureSize size;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return size;
    char magic[8] = {};
    in.read(magic, sizeof magic);
    if (format_of(std::string(magic, static_cast<std::size_t>(in.gcount()))) ==
        PictureFormat::kNone)
        return size;  // no picture the client decodes: left to the decoder
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0)
        return size;
    if (static_cast<unsigned long long>(length) > kPictureFileBytesMax) {
        size.format = format_of(std::string(magic, sizeof magic));
        size.refused = "a file larger than any picture the client takes";
        return size;
    }
    in.seekg(0);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    in.read(bytes.data(), length);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return picture_size(bytes);
}

namespace {

// gif_frame_count's walk; ext_w and ext_h, when given, grow to hold the
// screen and every frame counted.
int gif_walk(const std::string& bytes, int limit, long long* ext_w, long long* ext_h,
             std::size_t* end = nullptr) {
    const std::size_t n = bytes.size();
    auto at = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (n < 13 || (bytes.compare(0, 6, "GIF87a") != 0 && bytes.compare(0, 6, "GIF89a") != 0))
        return 0;
    std::size_t pos = 13;
    long long width = at(6) | (at(7) << 8), height = at(8) | (at(9) << 8);
    if (at(10) & 0x80)
        pos += 3u * (2u << (at(10) & 7));  // the global colour table
    // Skips a chain of data sub-blocks ending with an empty one; false when
    // the bytes end first.
    auto skip_sub_blocks = [&]() {
        while (pos < n) {
            const std::size_t len = at(pos);
            pos += 1 + len;
            if (len == 0)
                return pos <= n;
        }
        return false;
    };
    int frames = 0;
    while (frames <= limit) {
        if (pos >= n)
            return kGifMalformed;  // no trailer: cut short, or a length past the end
        const std::uint8_t block = at(pos++);
        if (block == 0x21) {  // an extension: its label, then sub-blocks
            if (pos >= n)
                return kGifMalformed;
            ++pos;
            if (!skip_sub_blocks())
                return kGifMalformed;
        } else if (block == 0x2C) {  // an image: descriptor, colours, LZW data
            if (pos + 9 > n)
                return kGifMalformed;
            const std::uint8_t packed = at(pos + 8);
            width = std::max<long long>(
                width, (at(pos) | (at(pos + 1) << 8)) + (at(pos + 4) | (at(pos + 5) << 8)));
            height = std::max<long long>(
                height, (at(pos + 2) | (at(pos + 3) << 8)) + (at(pos + 6) | (at(pos + 7) << 8)));
            pos += 9;
            if (packed & 0x80)
                pos += 3u * (2u << (packed & 7));
            ++pos;  // the LZW minimum code size
            ++frames;
            if (pos > n || !skip_sub_blocks())
                return kGifMalformed;
        } else if (block == 0x3B) {  // the trailer ends the picture
            if (end != nullptr)
                *end = pos;
            break;
        } else {  // a byte where no block starts
            return kGifMalformed;
        }
    }
    if (ext_w != nullptr)
        *ext_w = width;
    if (ext_h != nullptr)
        *ext_h = height;
    return frames;
}

void gif_walk_size(const std::string& b, PictureSize& size) {
    long long w = 0, h = 0;
    size.frames = b.size() < 13 ? kGifMalformed : gif_walk(b, kPictureFramesMax, &w, &h, &size.end);
    if (size.frames == kGifMalformed) {
        size.refused = "a GIF whose blocks do not hold together";
        return;
    }
    if (w == 0 || h == 0) {
        size.refused = "a GIF whose screen gives no size";
        return;
    }
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    size.known = true;
}

}  // namespace

int gif_frame_count(const std::string& bytes, int limit) {
    return gif_walk(bytes, limit, nullptr, nullptr);
}

bool picture_frames_allowed(const std::string& bytes) {
    const int frames = gif_frame_count(bytes);
    return frames != kGifMalformed && frames <= kPictureFramesMax;
}

bool picture_file_frames_allowed(const std::string& path, int* frames) {
    std::ifstream in(path, std::ios::binary);
    int count = 0;
    if (in) {
        char magic[3] = {};
        in.read(magic, sizeof magic);
        if (in.gcount() == 3 && magic[0] == 'G' && magic[1] == 'I' && magic[2] == 'F') {
            in.seekg(0);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            count = gif_frame_count(bytes);
        }
    }
    if (frames != nullptr)
        *frames = count;
    return count != kGifMalformed && count <= kPictureFramesMax;
}

namespace {

// The pieces of a GIF: its units (the header with its colour table, each
// block's introduction, each sub-block, the trailer) gathered into pieces
// within the moves bound, the first frame's data in pieces that grow with
// what of it has been fed.
std::vector<std::size_t> gif_pieces(const std::string& b) {
    const std::size_t n = b.size();
    auto at = [&b](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    std::vector<std::size_t> ends;
    std::size_t start = 0, units = 0;  // the piece being gathered
    std::size_t first_frame_fed = 0;
    bool in_first_frame = false;
    // Adds the unit [pos, end) to the piece, ending the piece before it
    // when the unit would take it past its bound.
    auto unit = [&](std::size_t pos, std::size_t end) {
        end = std::min(end, n);
        if (end <= pos)
            return;
        const std::size_t bytes = end - start;
        const bool over = in_first_frame
                              ? (units + 1) * bytes > kGifFirstFrameMoves ||
                                    pos - start > std::max(kDecodePieceMin, first_frame_fed)
                              : (units + 1) * bytes > kGifPieceMoves;
        if (units > 0 && over) {
            ends.push_back(pos);
            if (in_first_frame)
                first_frame_fed += pos - start;
            start = pos;
            units = 0;
        }
        ++units;
    };
    auto cut = [&](std::size_t pos) {
        if (pos > start && pos <= n) {
            ends.push_back(pos);
            if (in_first_frame)
                first_frame_fed += pos - start;
            start = pos;
            units = 0;
        }
    };
    std::size_t pos = 13;
    if (n >= 13 && (at(10) & 0x80))
        pos += 3u * (2u << (at(10) & 7));
    unit(0, pos);
    auto sub_blocks = [&]() {
        while (pos < n) {
            const std::size_t len = at(pos);
            unit(pos, pos + 1 + len);
            pos += 1 + len;
            if (len == 0)
                return;
        }
    };
    int frames = 0;
    while (pos < n) {
        const std::uint8_t block = at(pos);
        if (block == 0x21) {
            unit(pos, pos + 2);
            pos += 2;
            sub_blocks();
        } else if (block == 0x2C) {
            std::size_t head = pos + 10;
            if (pos + 9 < n && (at(pos + 9) & 0x80))
                head += 3u * (2u << (at(pos + 9) & 7));
            unit(pos, head + 1);  // the descriptor, colours, LZW code size
            pos = head + 1;
            if (++frames == 1) {
                // The first frame's data by pieces of its own.
                cut(pos);
                in_first_frame = true;
                sub_blocks();
                cut(pos);
                in_first_frame = false;
            } else {
                sub_blocks();
            }
        } else {
            unit(pos, pos + 1);  // the trailer (or a stray byte)
            ++pos;
        }
    }
    if (start < n)
        ends.push_back(n);
    return ends;
}

}  // namespace

std::vector<std::size_t> decode_pieces(const std::string& bytes, PictureFormat format) {
    if (format == PictureFormat::kGif)
        return gif_pieces(bytes);
    std::vector<std::size_t> ends;
    const std::size_t n = bytes.size();
    for (std::size_t fed = 0; fed < n;) {
        const std::size_t end =
            fed + std::min(n - fed, std::clamp(fed, kDecodePieceMin, kDecodePieceMax));
        ends.push_back(end);
        fed = end;
    }
    return ends;
}

void end_all_decoding() {
    all_decoding_ended.store(true);
}

namespace {

// PNG, GIF or BMP bytes through gdk-pixbuf's loader of their format, fed in
// pieces cut to it (decode_pieces), the time and the stop read between two
// pieces: a new reference, or null with result saying why (kRefused unless
// it gave up). fed is how many of total bytes went to the loader.
GdkPixbuf* decode_with_loader(const std::string& bytes, const std::string& png_pixels,
                              const PictureSize& shape, DecodeSize wanted, const DecodeBound& bound,
                              Decoded& result, std::size_t& fed, std::size_t& total) {
    // A PNG's pixel chunks; a GIF up to its trailer.
    std::string gif_bytes;
    if (shape.format == PictureFormat::kGif && shape.end < bytes.size())
        gif_bytes = bytes.substr(0, shape.end);
    const std::string& fed_bytes = shape.format == PictureFormat::kPng ? png_pixels
                                   : gif_bytes.empty()                 ? bytes
                                                                       : gif_bytes;
    total = fed_bytes.size();
    // gdk-pixbuf reads its list of loaders and loads each loader's module
    // on first use, under locks of GLib's own that the thread checker cannot
    // see; all three are loaded once, before any two decodings run side by
    // side.
    static std::once_flag modules_loaded;
    std::call_once(modules_loaded, [] {
        for (const char* t : {"png", "gif", "bmp"}) {
            GError* e = nullptr;
            if (GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type(t, &e)) {
                GError* closed = nullptr;
                gdk_pixbuf_loader_close(l, &closed);
                free_error(closed);
                g_object_unref(l);
            }
            free_error(e);
        }
    });
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(loader_type(shape.format), &err);
    free_error(err);
    if (loader == nullptr)
        return nullptr;
    HeaderSize header;
    header.format = shape.format;
    header.wanted = wanted;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &header);
    // Pieces cut to the format: a loader does at most a piece's work between
    // two looks at the time, and its whole work stays that of one piece.
    const std::vector<std::size_t> ends = decode_pieces(fed_bytes, shape.format);
    const long long start = thread_cpu_ns();
    const long long budget = bound.time.count();
    const auto* data = reinterpret_cast<const guchar*>(fed_bytes.data());
    bool ok = true, given_up = false;
    fed = 0;
    for (auto end = ends.begin(); end != ends.end() && !header.refused; ++end) {
        if (decoding_ended(bound)) {
            result = Decoded::kEnded;
            given_up = true;
            break;
        }
        if (thread_cpu_ns() - start > budget) {
            result = Decoded::kTooSlow;
            given_up = true;
            break;
        }
        if (gdk_pixbuf_loader_write(loader, data + fed, *end - fed, &err) == FALSE) {
            ok = false;
            break;
        }
        fed = *end;
    }
    free_error(err);
    ok = (gdk_pixbuf_loader_close(loader, &err) != FALSE) && ok;
    free_error(err);
    GdkPixbuf* pb =
        ok && !given_up && !header.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (header.refused)
        LOG_ERROR("picture of %d x %d pixels refused: larger than any window shows", header.width,
                  header.height);
    if (pb != nullptr)
        g_object_ref(pb);
    g_object_unref(loader);
    return pb;
}

}  // namespace

GdkPixbuf* decode_pixbuf(const std::string& bytes, const DecodeBound& bound, Decoded* outcome,
                         DecodeSize at) {
    Decoded unused = Decoded::kRefused;
    Decoded& result = outcome != nullptr ? *outcome : unused;
    result = Decoded::kRefused;
    // The header and the walk decide before any decoder sees the bytes; a
    // PNG goes to its decoder with only the chunks its pixels are made from.
    // Only the four formats a download may bring are taken (told by their
    // first bytes): a JPEG by libjpeg from memory (decode_jpeg), the others
    // by gdk-pixbuf's loader of their format, which takes its bytes in
    // pieces.
    std::string png_pixels;
    const PictureSize shape = read_picture_size(bytes, &png_pixels);
    const char* type = loader_type(shape.format);
    if (type == nullptr)
        return nullptr;
    if (shape.refused != nullptr) {
        LOG_ERROR("picture refused: %s", shape.refused);
        return nullptr;
    }
    if (shape.frames > kPictureFramesMax) {
        LOG_ERROR("picture of more than %d frames refused: the client shows still pictures",
                  kPictureFramesMax);
        return nullptr;
    }
    if (const char* costly = picture_cost_refusal(shape)) {
        LOG_ERROR("picture of %d x %d pixels refused: %s", shape.width, shape.height, costly);
        return nullptr;
    }
    // The decoder is asked the stored picture's size: an upright size of a
    // JPEG turned a quarter has its sides swapped.
    const DecodeSize wanted = shape.orientation >= 5 ? DecodeSize{at.height, at.width} : at;
    const long long start = thread_cpu_ns();
    std::size_t fed = 0, total = bytes.size();
    GdkPixbuf* pb =
        shape.format == PictureFormat::kJpeg
            ? decode_jpeg(bytes, wanted, bound, result, fed)
            : decode_with_loader(bytes, png_pixels, shape, wanted, bound, result, fed, total);
    // The decoder's end and the first frame's compositing count too.
    if (pb != nullptr && thread_cpu_ns() - start > bound.time.count()) {
        result = Decoded::kTooSlow;
        g_object_unref(pb);
        pb = nullptr;
    }
    if (result == Decoded::kTooSlow)
        LOG_ERROR("picture refused: more than %lld ms to decode (%zu of %zu bytes read)",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(bound.time).count()),
                  fed, total);
    // A decoder that announced no size is held to the same bound.
    if (pb != nullptr &&
        !picture_size_allowed(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb))) {
        g_object_unref(pb);
        pb = nullptr;
    }
    // Upright, as its EXIF orientation says.
    if (pb != nullptr) {
        GdkPixbuf* turned = upright(pb, shape.orientation);
        g_object_unref(pb);
        pb = turned;
    }
    if (pb != nullptr)
        result = Decoded::kPicture;
    return pb;
}

}  // namespace uikit
