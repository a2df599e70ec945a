#include "uikit/picture_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "utilities/util/util_log.h"

namespace uikit {
namespace {

std::atomic<bool> all_decoding_ended{false};

long long thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// gdk-pixbuf's loader for the picture's first bytes: the four formats a
// download may bring, each with a loader that takes its bytes in pieces.
const char* loader_type(const std::string& bytes) {
    auto starts = [&bytes](const char* magic, std::size_t size) {
        return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (starts("\xff\xd8\xff", 3))
        return "jpeg";
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return "gif";
    if (starts("BM", 2))
        return "bmp";
    return nullptr;
}

// The loader's size, announced from the picture's header before any pixel
// is allocated. A size beyond the bound is set to 0 x 0, which tells the
// loader to stop (as gdk-pixbuf's own header-only reading does).
struct HeaderSize {
    int width = 0;
    int height = 0;
    bool refused = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* size = static_cast<HeaderSize*>(data);
    size->width = width;
    size->height = height;
    if (!picture_size_allowed(width, height)) {
        size->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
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

PictureSize picture_file_size(const std::string& path) {
    PictureSize size;
    // Reads as far as the header and stops before any pixel is allocated.
    if (gdk_pixbuf_get_file_info(path.c_str(), &size.width, &size.height) != nullptr)
        size.known = true;
    return size;
}

int gif_frame_count(const std::string& bytes, int limit) {
    const std::size_t n = bytes.size();
    auto at = [&bytes](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (n < 13 || (bytes.compare(0, 6, "GIF87a") != 0 && bytes.compare(0, 6, "GIF89a") != 0))
        return 0;
    std::size_t pos = 13;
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
            pos += 9;
            if (packed & 0x80)
                pos += 3u * (2u << (packed & 7));
            ++pos;  // the LZW minimum code size
            ++frames;
            if (pos > n || !skip_sub_blocks())
                return kGifMalformed;
        } else if (block == 0x3B) {  // the trailer ends the file
            return pos == n ? frames : kGifMalformed;
        } else {  // a byte where no block starts
            return kGifMalformed;
        }
    }
    return frames;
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

void end_all_decoding() {
    all_decoding_ended.store(true);
}

GdkPixbuf* decode_pixbuf(const std::string& bytes, const DecodeBound& bound, Decoded* outcome) {
    Decoded unused = Decoded::kRefused;
    Decoded& result = outcome != nullptr ? *outcome : unused;
    result = Decoded::kRefused;
    const char* type = loader_type(bytes);
    if (type == nullptr)
        return nullptr;
    const int frames = gif_frame_count(bytes);
    if (frames == kGifMalformed) {
        LOG_ERROR("picture refused: a GIF whose blocks do not hold together");
        return nullptr;
    }
    if (frames > kPictureFramesMax) {
        LOG_ERROR("picture of more than %d frames refused: the client shows still pictures",
                  kPictureFramesMax);
        return nullptr;
    }
    // gdk-pixbuf reads its list of loaders and loads each loader's module
    // on first use, under locks of GLib's own that the thread checker cannot
    // see; all four are loaded once, before any two decodings run side by
    // side.
    static std::once_flag modules_loaded;
    std::call_once(modules_loaded, [] {
        for (const char* t : {"png", "jpeg", "gif", "bmp"}) {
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
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    free_error(err);
    if (loader == nullptr)
        return nullptr;
    HeaderSize header;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &header);
    // Small pieces: a loader does at most a piece's work between two looks
    // at the time (a JPEG's scan is some 18 bytes, painted whole after it).
    const long long start = thread_cpu_ns();
    const long long budget = bound.time.count();
    const auto ended = [&bound] {
        return all_decoding_ended.load(std::memory_order_relaxed) ||
               (bound.stop != nullptr && bound.stop->load(std::memory_order_relaxed));
    };
    const auto* data = reinterpret_cast<const guchar*>(bytes.data());
    bool ok = true, given_up = false;
    std::size_t fed = 0;
    while (fed < bytes.size() && !header.refused) {
        if (ended()) {
            result = Decoded::kEnded;
            given_up = true;
            break;
        }
        if (thread_cpu_ns() - start > budget) {
            result = Decoded::kTooSlow;
            given_up = true;
            break;
        }
        const std::size_t piece = std::min(kDecodePiece, bytes.size() - fed);
        if (gdk_pixbuf_loader_write(loader, data + fed, piece, &err) == FALSE) {
            ok = false;
            break;
        }
        fed += piece;
    }
    free_error(err);
    ok = (gdk_pixbuf_loader_close(loader, &err) != FALSE) && ok;
    free_error(err);
    GdkPixbuf* pb =
        ok && !given_up && !header.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader's end and the first frame's compositing count too.
    if (!given_up && pb != nullptr && thread_cpu_ns() - start > budget) {
        result = Decoded::kTooSlow;
        given_up = true;
        pb = nullptr;
    }
    if (result == Decoded::kTooSlow)
        LOG_ERROR("picture refused: more than %lld ms to decode (%zu of %zu bytes read)",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(bound.time).count()),
                  fed, bytes.size());
    if (header.refused)
        LOG_ERROR("picture of %d x %d pixels refused: larger than any window shows", header.width,
                  header.height);
    // A decoder that announced no size is held to the same bound.
    if (pb != nullptr && !picture_size_allowed(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)))
        pb = nullptr;
    if (pb != nullptr) {
        g_object_ref(pb);
        result = Decoded::kPicture;
    }
    g_object_unref(loader);
    return pb;
}

}  // namespace uikit
