// Where layouts and images come from: the skin archive (a zip file whose
// entries may be enciphered with the skin password) or, for an absolute
// path, a file outside it. Images are decoded once and cached, the cache
// bounded in bytes; the copy of a file outside the archive is dropped when
// the file changes.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "uikit/picture_size.h"
#include "uikit/ui_render.h"

struct zip;

namespace uikit {

class SkinArchive {
public:
    SkinArchive() = default;
    ~SkinArchive();
    SkinArchive(const SkinArchive&) = delete;
    SkinArchive& operator=(const SkinArchive&) = delete;

    // Opens the archive and checks the password against its first enciphered
    // entry. False with error() set when the file is missing, not a zip file,
    // or the password is wrong; the archive then holds nothing.
    bool open(const std::string& path, const std::string& password);
    void close();
    bool is_open() const { return zip_ != nullptr; }

    // Largest entry read (a larger one is refused).
    static constexpr unsigned long long kMaxSkinEntrySize = 64ull << 20;

    // The entry's bytes; nothing (and error() set) when it is missing, larger
    // than kMaxSkinEntrySize or cannot be read with the password.
    std::optional<std::string> read(const std::string& name);
    const std::string& error() const { return error_; }

private:
    ::zip* zip_ = nullptr;
    std::string password_;
    std::string error_;
    std::mutex mutex_;
};

// A decoded picture, premultiplied ARGB.
struct Image {
    cairo_surface_t* surface = nullptr;
    int width = 0;
    int height = 0;
    ~Image();
};

// The process's skin: SetResourceZip's archive and the image cache.
class Resources {
public:
    static Resources& instance();

    bool set_archive(const std::string& path, const std::string& password);
    SkinArchive& archive() { return archive_; }

    // A file of the skin: an absolute path is read from disk, anything else
    // from the archive. Nothing when it cannot be had.
    std::optional<std::string> read_file(const std::string& name, std::string* error = nullptr);

    // A picture by the same rule, decoded by gdk-pixbuf (PNG, JPEG ...);
    // nothing when it is missing or cannot be decoded. With background
    // decoding on, a file outside the archive not yet decoded gives nothing
    // (or its older copy) at once and is decoded on the client's decoding
    // pool (DecodePool).
    //
    // The decoded pictures are cached, within kImageCacheBytes of pixels in
    // all: past it, the least recently asked for go first, except those on
    // screen (held by a control that shows them, or asked for within
    // kOnScreenTime), so a carousel of any length costs a fixed amount.
    //
    // With size given, a picture outside the archive is decoded at that size
    // (the size it is drawn at; never larger than its own), and each size is
    // cached apart: a full-HD photo in a banner costs the banner's pixels.
    // The skin's own pictures come whole (they are drawn in slices).
    // waiting, when given, is set when nothing of that picture and size is
    // ready yet but its decoding is under way: a control may go on showing
    // what it showed before.
    std::shared_ptr<Image> image(const std::string& name, DecodeSize size = {},
                                 bool* waiting = nullptr);
    // Whether image(name, size) has the picture to draw, asked as image asks
    // (its decoding queued when it is not yet): kReady; kWaiting while it
    // is decoded, or asked again at the next call where the decoding queue
    // was full; kNone when it is missing or refused.
    ImageState image_state(const std::string& name, DecodeSize size = {});

    // From now on, pictures outside the archive (the downloaded
    // advertisement, game and background pictures) are decoded on the
    // decoding pool's threads, never on the thread that paints: ready is
    // called there after each one, decoded or refused. Off by default
    // (decoded at once, as tools that paint a single frame need).
    void decode_in_background(std::function<void()> ready);
    // Waits until no picture waits for the decoding pool; false at the
    // time-out (tests).
    bool wait_decoded(std::chrono::milliseconds timeout);
    // The program ends: the decoding pool ends (pictures still queued are
    // dropped, those being decoded give up at their next piece, and they
    // are waited for at most `wait`); later ones are decoded at once. False
    // when one still decodes.
    bool end_background_decoding(std::chrono::milliseconds wait = std::chrono::seconds(2));
    // Called (on the thread that decoded it) with the path of a picture
    // outside the archive whose bytes were read and did not decode (why:
    // kRefused) or took more than their time (kTooSlow): the program
    // removes its copy, as it does an oversized one, and its windows stop
    // showing it.
    void on_refused(std::function<void(const std::string& path, Decoded why)> handler);
    // The processor time each picture outside the archive may take
    // (kPictureDecodeTime unless tests shorten or lengthen it).
    void set_decode_time(std::chrono::nanoseconds time);

    static constexpr std::size_t kImageCacheBytes = 64u << 20;
    static constexpr std::size_t kImageCacheEntries = 1024;
    static constexpr std::chrono::milliseconds kOnScreenTime{2000};
    // Tests: another budget and on-screen time (the defaults above when
    // called with them).
    void set_cache_bounds(std::size_t bytes, std::chrono::milliseconds on_screen);
    // The pixels' bytes the cache holds, and its number of entries.
    std::size_t cached_bytes();
    std::size_t cached_entries();
    // Whether name is in the cache (decoded or refused), without asking for
    // it; with size, at that size.
    bool is_cached(const std::string& name, DecodeSize size = {});

    void clear_images();

private:
    struct Cached {
        std::string file;  // the name the picture was asked by
        std::shared_ptr<Image> image;
        long long mtime_ns = 0;
        long long size = -1;
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point used;
        std::list<std::string>::iterator order;  // in lru_
    };
    struct Pending {
        std::string key;  // the cache's: the name, and the size when given
        std::string name;
        DecodeSize at;
        long long mtime_ns = 0;
        long long size = -1;
    };
    static std::string key_of(const std::string& name, DecodeSize at);
    std::shared_ptr<Image> load(const std::string& name, DecodeSize at,
                                const std::atomic<bool>* stop, bool* ended);
    void decode_job(const Pending& job, const std::atomic<bool>& stop);
    // Under mutex_: keeps the picture under key and trims the cache to its
    // bounds.
    void keep_locked(const std::string& key, const std::string& name, std::shared_ptr<Image> img,
                     long long mtime_ns, long long size);
    void erase_locked(const std::string& key);
    // Every size of the file.
    void erase_file_locked(const std::string& name);
    void trim_locked();

    SkinArchive archive_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<std::string, Cached> images_;
    std::list<std::string> lru_;  // the most recently asked for first
    std::size_t bytes_ = 0;       // the pixels images_ holds
    std::size_t budget_ = kImageCacheBytes;
    std::chrono::milliseconds on_screen_ = kOnScreenTime;
    std::function<void()> ready_;              // set: background decoding is on
    std::unordered_set<std::string> pending_;  // queued or being decoded
    std::function<void(const std::string&, Decoded)> refused_;
    std::chrono::nanoseconds decode_time_ = kPictureDecodeTime;
};

// Decodes picture bytes (PNG, JPEG, GIF or BMP, by their first bytes);
// nothing when they are not such a picture, when the header announces a
// size that costs more than picture_cost_refusal allows (refused before the
// pixels are allocated), when they are a GIF of more than kPictureFramesMax
// frames or whose blocks do not hold together (refused before decoding),
// when no surface can be made, or when the decoding passes the bound
// (logged); see decode_pixbuf. With size, the picture comes at that size (or
// its own where that is smaller); a JPEG comes upright.
std::shared_ptr<Image> decode_image(const std::string& bytes, const DecodeBound& bound = {},
                                    Decoded* outcome = nullptr, DecodeSize size = {});

// Makes the font faces the layouts name ("微软雅黑", "黑体", "楷体", "宋体")
// resolve to the installed CJK fonts. Runs once, before the first text.
void install_font_aliases();
// The same aliases into a fontconfig configuration; false when refused.
bool load_font_aliases(FcConfig* config);

}  // namespace uikit
