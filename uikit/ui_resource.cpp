/*
 * Supplies skin files and decoded pictures. Names without a leading '/' are read from a zip
 * archive opened once with its password, and absolute paths are read from disk. Pictures go
 * through decode_pixbuf into premultiplied cairo surfaces and are kept in one cache keyed by name
 * and size. In that cache images_ and lru_ hold the same keys and bytes_ sums their pixel bytes,
 * all under mutex_. A disk picture is checked against its file's mtime and size at each request;
 * with background decoding on it is queued on DecodePool, pending_ keeping one job per key, and
 * otherwise it is decoded at once.
 */
#include "uikit/ui_resource.h"

#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "uikit/decode_pool.h"
#include "uikit/picture_size.h"
#include "utilities/util/util_log.h"

namespace uikit {

// Destroys through close, so an open archive is discarded without anything being written back.
SkinArchive::~SkinArchive() {
    close();
}

// zip_discard rather than zip_close: the archive is only read, so there is nothing to write.
void SkinArchive::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (zip_ != nullptr)
        zip_discard(zip_);
    zip_ = nullptr;
}

bool SkinArchive::open(const std::string& path, const std::string& password) {
    // close() runs before the lock is taken because it locks the same non-recursive mutex itself;
    // the previous archive is dropped even when this open then fails.
    close();
    std::lock_guard<std::mutex> lock(mutex_);
    error_.clear();
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (z == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        error_ = "skin archive " + path + " cannot be opened: " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        LOG_ERROR("%s", error_.c_str());
        return false;
    }
    // An empty password sets no default password at all.
    zip_set_default_password(z, password.empty() ? nullptr : password.c_str());
    // The password is checked on the first enciphered entry: a wrong one fails
    // at opening (AES) or at the first read.
    zip_int64_t n = zip_get_num_entries(z, 0);
    // Only the first entry that reports an encryption method is read, to its end: a last zip_fread
    // of 0 is a clean end and -1 a failure. An archive with no enciphered entry is accepted
    // whatever the password.
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) != 0)
            continue;
        if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE)
            continue;
        zip_file_t* f = zip_fopen_index(z, i, 0);
        bool ok = f != nullptr;
        if (ok) {
            char buf[4096];
            zip_int64_t got;
            while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
            }
            ok = got == 0;
            zip_fclose(f);
        }
        if (!ok) {
            error_ = "skin archive " + path + ": wrong password or damaged entry (" +
                     zip_strerror(z) + ")";
            LOG_ERROR("%s", error_.c_str());
            zip_discard(z);
            return false;
        }
        break;
    }
    // zip_ is set only after the check has passed, so a failed open leaves is_open() false.
    zip_ = z;
    password_ = password;
    return true;
}

// The lock is held for the whole read, so callers on several threads share the one zip handle one
// at a time.
std::optional<std::string> SkinArchive::read(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (zip_ == nullptr) {
        error_ = "no skin archive is open (looking for " + name + ")";
        return std::nullopt;
    }
    zip_stat_t st;
    if (zip_stat(zip_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        error_ = "skin archive has no " + name;
        return std::nullopt;
    }
    // A damaged directory may claim any size: no layout or picture of a skin
    // comes near this.
    if (st.size > kMaxSkinEntrySize) {
        error_ = "skin entry " + name + " is larger than " + std::to_string(kMaxSkinEntrySize) +
                 " bytes";
        return std::nullopt;
    }
    zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
    if (f == nullptr) {
        error_ = "skin entry " + name + " cannot be opened: " + zip_strerror(zip_);
        return std::nullopt;
    }
    // The string is sized from the directory's size and filled by a single zip_fread; a zero-size
    // entry skips the read and gives an empty string, and fewer bytes than announced are refused.
    std::string out(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = out.empty() ? 0 : zip_fread(f, out.data(), out.size());
    zip_fclose(f);
    if (got != static_cast<zip_int64_t>(out.size())) {
        error_ = "skin entry " + name + " cannot be read";
        return std::nullopt;
    }
    return out;
}

Image::~Image() {
    if (surface != nullptr)
        cairo_surface_destroy(surface);
}

// outcome may be null, and the result then goes to a local. Pixels are copied row by row from
// gdk-pixbuf's RGB or RGBA bytes into cairo's 32-bit words.
std::shared_ptr<Image> decode_image(const std::string& bytes, const DecodeBound& bound,
                                    Decoded* outcome, DecodeSize size) {
    Decoded unused = Decoded::kRefused;
    Decoded& result = outcome != nullptr ? *outcome : unused;
    GdkPixbuf* pb = decode_pixbuf(bytes, bound, &result, size);
    if (pb == nullptr)
        return nullptr;
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    bool alpha = gdk_pixbuf_get_has_alpha(pb) != FALSE;
    const guchar* src = gdk_pixbuf_read_pixels(pb);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // A surface that cannot be made (no memory) is a picture that does not
    // load: its data pointer would be null.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_data(surface) == nullptr) {
        LOG_ERROR("picture of %d x %d pixels: no surface (%s)", w, h,
                  cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        g_object_unref(pb);
        result = Decoded::kRefused;
        return nullptr;
    }
    auto img = std::make_shared<Image>();
    img->surface = surface;
    img->width = w;
    img->height = h;
    // Direct writes to cairo's image data are bracketed by flush before and mark_dirty after, as
    // cairo requires.
    cairo_surface_flush(img->surface);
    unsigned char* dst = cairo_image_surface_get_data(img->surface);
    int dstride = cairo_image_surface_get_stride(img->surface);
    // Each buffer is walked by its own stride, since either may pad its rows. Each channel is
    // multiplied by alpha with integer division: r = 200 at a = 128 gives 200 * 128 / 255 = 100.
    // Without alpha, a is 255 and the colour is unchanged.
    for (int y = 0; y < h; ++y) {
        const guchar* s = src + static_cast<std::ptrdiff_t>(y) * stride;
        auto* d = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dstride);
        for (int x = 0; x < w; ++x, s += channels) {
            unsigned a = alpha ? s[3] : 255;
            unsigned r = s[0] * a / 255, g = s[1] * a / 255, b = s[2] * a / 255;
            // Alpha goes in the top byte, then red, green and blue. The pixel is stored as one
            // native-endian 32-bit word, which is the layout of CAIRO_FORMAT_ARGB32.
            d[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(img->surface);
    g_object_unref(pb);
    return img;
}

Resources& Resources::instance() {
    // Lives as long as the process: the decoding thread may still use it.
    static Resources* r = new Resources();
    return *r;
}

// The cache is emptied first because archive pictures are cached by name alone, so a new skin's
// picture of the same name would otherwise be served the old pixels. It is emptied even when the
// open fails.
bool Resources::set_archive(const std::string& path, const std::string& password) {
    clear_images();
    return archive_.open(path, password);
}

// Only a leading '/' selects the disk; every other name, relative paths included, is looked up in
// the archive, and its failure text comes from the archive.
std::optional<std::string> Resources::read_file(const std::string& name, std::string* error) {
    if (!name.empty() && name[0] == '/') {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            if (error != nullptr)
                *error = "file " + name + " cannot be opened";
            return std::nullopt;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    auto data = archive_.read(name);
    if (!data && error != nullptr)
        *error = archive_.error();
    return data;
}

// Example: "/a.png" at 320 x 200 gives "/a.png\n320x200". A width or height below 1 gives the bare
// name, so an unsized request and a zero size share one entry.
std::string Resources::key_of(const std::string& name, DecodeSize at) {
    if (at.width < 1 || at.height < 1)
        return name;
    return name + '\n' + std::to_string(at.width) + 'x' + std::to_string(at.height);
}

// Reads and decodes without touching the cache. decode_time_ is copied under the lock and the
// decoding runs unlocked. kEnded, the pool's stop, is passed back so that the caller keeps nothing
// and nothing is logged.
std::shared_ptr<Image> Resources::load(const std::string& name, DecodeSize at,
                                       const std::atomic<bool>* stop, bool* ended) {
    std::string error;
    auto bytes = read_file(name, &error);
    std::shared_ptr<Image> img;
    Decoded outcome = Decoded::kRefused;
    std::chrono::nanoseconds time;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        time = decode_time_;
    }
    if (bytes)
        img = decode_image(*bytes, DecodeBound{time, stop}, &outcome, at);
    *ended = outcome == Decoded::kEnded;
    if (!img && !*ended) {
        LOG_ERROR("image %s cannot be loaded%s%s", name.c_str(), error.empty() ? "" : ": ",
                  error.c_str());
    }
    // Only a file outside the archive: the skin's own pictures are ours.
    if (bytes && (outcome == Decoded::kTooSlow || outcome == Decoded::kRefused) && !name.empty() &&
        name[0] == '/') {
        // The handler is copied under the lock and called after the lock is released, so it may
        // call back into Resources.
        std::function<void(const std::string&, Decoded)> refused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            refused = refused_;
        }
        if (refused)
            refused(name, outcome);
    }
    return img;
}

std::shared_ptr<Image> Resources::image(const std::string& name, DecodeSize at, bool* waiting) {
    if (waiting != nullptr)
        *waiting = false;
    if (name.empty())
        return nullptr;
    // mtime 0 and size -1 are also what archive pictures are kept with, so their cached entry
    // always matches.
    long long mtime = 0, size = -1;
    bool on_disk = name[0] == '/';
    if (!on_disk)
        at = {};  // the skin's pictures are drawn in slices of the whole
    const std::string key = key_of(name, at);
    if (on_disk) {
        struct stat st;
        // A file that is gone from disk drops every size of it from the cache.
        if (::stat(name.c_str(), &st) != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            erase_file_locked(name);
            return nullptr;
        }
        // The modification time in nanoseconds is seconds times 1e9 plus nanoseconds; if it or the
        // size differs from the cached values, the cached copy is stale.
        mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        size = st.st_size;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = images_.find(key);
        if (it != images_.end()) {
            // Asked for: the most recent, and on screen for a while.
            it->second.used = std::chrono::steady_clock::now();
            // splice moves the node to the front without reallocating it, so the order iterator
            // stored in Cached stays valid. A stale copy is touched too, which keeps it through
            // trimming while its replacement decodes.
            lru_.splice(lru_.begin(), lru_, it->second.order);
            if (it->second.mtime_ns == mtime && it->second.size == size)
                return it->second.image;
        }
        if (on_disk && ready_) {
            // The painting goes on with what there is (the older copy, or
            // nothing: the control shows what it showed before, or its own
            // background).
            if (pending_.insert(key).second) {
                const Pending job{key, name, at, mtime, size};
                const bool queued = DecodePool::instance().submit(
                    [this, job](const std::atomic<bool>& stop) { decode_job(job, stop); },
                    DecodePool::Kind::kShown,
                    [this, key] {
                        std::lock_guard<std::mutex> dropped(mutex_);
                        pending_.erase(key);
                        if (pending_.empty())
                            idle_.notify_all();
                    });
                // A full queue (or the end): asked again at a later paint.
                if (!queued)
                    pending_.erase(key);
            }
            if (waiting != nullptr)
                *waiting = pending_.count(key) != 0;
            return it != images_.end() ? it->second.image : nullptr;
        }
    }
    // The synchronous path serves archive pictures, and disk pictures before decode_in_background
    // or after end_background_decoding. A failed decode is kept as a null image, so it is not
    // retried until the file's mtime or size changes.
    bool ended = false;
    std::shared_ptr<Image> img = load(name, at, nullptr, &ended);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended)
        keep_locked(key, name, img, mtime, size);
    return img;
}

ImageState Resources::image_state(const std::string& name, DecodeSize size) {
    bool waiting = false;
    if (image(name, size, &waiting) != nullptr)
        return ImageState::kReady;
    if (waiting)
        return ImageState::kWaiting;
    if (name.empty() || name[0] != '/')
        return ImageState::kNone;  // the skin has no such picture
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Decoded and refused (kept as nothing), or decoded at once.
        if (images_.count(key_of(name, size)) != 0 || !ready_)
            return ImageState::kNone;
    }
    // Not queued: the decoding queue is full, or the file is gone.
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? ImageState::kWaiting : ImageState::kNone;
}

void Resources::decode_job(const Pending& job, const std::atomic<bool>& stop) {
    bool ended = false;
    std::shared_ptr<Image> img = load(job.name, job.at, &stop, &ended);
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept with the file's state when it was asked for: a file changed
        // meanwhile is decoded again at the next paint. One given up at the
        // end is not kept as refused.
        if (!ended)
            keep_locked(job.key, job.name, std::move(img), job.mtime_ns, job.size);
        ready = ready_;
    }
    // ready runs outside the lock, and only for a job that was not ended; pending_ keeps the key
    // until ready has returned.
    if (ready && !ended)
        ready();
    std::lock_guard<std::mutex> lock(mutex_);
    // Only now: the end of the program waits for the call above too.
    pending_.erase(job.key);
    if (pending_.empty())
        idle_.notify_all();
}

void Resources::keep_locked(const std::string& key, const std::string& name,
                            std::shared_ptr<Image> img, long long mtime_ns, long long size) {
    // Erasing first means a replaced key leaves no second node in lru_, and bytes_ loses the old
    // cost before the new one is added.
    erase_locked(key);
    Cached c;
    c.file = name;
    // Cost is stride times height: a 100-pixel-wide ARGB32 surface has stride 400, so 100 x 50
    // costs 20000 bytes. A null image, a refused picture, costs 0 but still counts as an entry.
    c.bytes = img != nullptr && img->surface != nullptr
                  ? static_cast<std::size_t>(cairo_image_surface_get_stride(img->surface)) *
                        static_cast<std::size_t>(img->height)
                  : 0;
    c.image = std::move(img);
    c.mtime_ns = mtime_ns;
    c.size = size;
    c.used = std::chrono::steady_clock::now();
    lru_.push_front(key);
    c.order = lru_.begin();
    bytes_ += c.bytes;
    images_.emplace(key, std::move(c));
    trim_locked();
}

void Resources::erase_locked(const std::string& key) {
    auto it = images_.find(key);
    if (it == images_.end())
        return;
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.order);
    images_.erase(it);
}

// Scans every entry, since a sized key carries the size after the name; matching on the stored
// file name catches all sizes of it.
void Resources::erase_file_locked(const std::string& name) {
    for (auto it = images_.begin(); it != images_.end();) {
        if (it->second.file != name) {
            ++it;
            continue;
        }
        bytes_ -= it->second.bytes;
        lru_.erase(it->second.order);
        it = images_.erase(it);
    }
}

void Resources::trim_locked() {
    // From the least recently asked for; the newest (just kept) always
    // stays, and so does a picture on screen: held outside the cache (a
    // control shows it) or asked for within the on-screen time.
    if (bytes_ <= budget_ && images_.size() <= kImageCacheEntries)
        return;
    const auto now = std::chrono::steady_clock::now();
    auto it = lru_.end();
    // Walks from the back of lru_ toward the front and never reaches the front element, so the
    // entry just kept survives. Each key in lru_ is expected in images_. An entry is skipped while
    // a shared_ptr outside the cache holds its image (use_count above 1) or while it was asked for
    // within on_screen_. The loop can therefore end with the cache still over its bounds when
    // every older picture is on screen.
    while (bytes_ > budget_ || images_.size() > kImageCacheEntries) {
        if (it == lru_.begin() || --it == lru_.begin())
            break;
        auto found = images_.find(*it);
        const Cached& c = found->second;
        const bool held = c.image != nullptr && c.image.use_count() > 1;
        if (held || now - c.used < on_screen_)
            continue;
        bytes_ -= c.bytes;
        images_.erase(found);
        it = lru_.erase(it);  // the next older one, already passed
    }
}

// Trims at once, so a smaller budget takes effect before the next picture is kept.
void Resources::set_cache_bounds(std::size_t bytes, std::chrono::milliseconds on_screen) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
    on_screen_ = on_screen;
    trim_locked();
}

std::size_t Resources::cached_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t Resources::cached_entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.size();
}

bool Resources::is_cached(const std::string& name, DecodeSize size) {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.count(key_of(name, size)) != 0;
}

// A set ready_ is what turns on the queued path in image(); the pool is restarted so it takes jobs
// again after an earlier end.
void Resources::decode_in_background(std::function<void()> ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = std::move(ready);
    DecodePool::instance().restart();
}

void Resources::set_decode_time(std::chrono::nanoseconds time) {
    std::lock_guard<std::mutex> lock(mutex_);
    decode_time_ = time;
}

void Resources::on_refused(std::function<void(const std::string& path, Decoded why)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = std::move(handler);
}

// ready_ is cleared first, so image() calls made from now on take the synchronous path.
bool Resources::end_background_decoding(std::chrono::milliseconds wait) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = nullptr;
    }
    // The pool's whole end: the kept pictures' checks end with it.
    return DecodePool::instance().end(wait);
}

// idle_ is notified wherever pending_ becomes empty; the predicate also returns at once when
// nothing is pending and covers spurious wake-ups.
bool Resources::wait_decoded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return pending_.empty(); });
}

// pending_ is left as it is: jobs still running keep their results when they finish.
void Resources::clear_images() {
    std::lock_guard<std::mutex> lock(mutex_);
    images_.clear();
    lru_.clear();
    bytes_ = 0;
}

// Each alias uses binding "same" with prefer, which puts the listed families ahead of the
// requested name. The text is parsed from memory with complaints on.
bool load_font_aliases(FcConfig* config) {
    // 楷体 is a Kai face where one is installed (Debian's fonts-arphic-ukai),
    // else the sans face every other text uses, never a serif.
    static const char kAliases[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>微软雅黑</family><prefer><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>Microsoft YaHei</family><prefer><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>黑体</family><prefer><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>SimHei</family><prefer><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>楷体</family><prefer><family>AR PL UKai CN</family><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>KaiTi</family><prefer><family>AR PL UKai CN</family><family>Noto Sans CJK SC</family></prefer></alias>
  <alias binding="same"><family>宋体</family><prefer><family>Noto Serif CJK SC</family></prefer></alias>
  <alias binding="same"><family>SimSun</family><prefer><family>Noto Serif CJK SC</family></prefer></alias>
</fontconfig>
)";
    return FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kAliases),
                                          FcTrue) != FcFalse;
}

void install_font_aliases() {
    static std::once_flag once;
    // call_once loads the aliases once even when several threads draw their first text together.
    // FcInit comes first so that FcConfigGetCurrent has a configuration to return.
    std::call_once(once, [] {
        FcInit();
        if (!load_font_aliases(FcConfigGetCurrent()))
            LOG_ERROR("font aliases cannot be loaded");
    });
}

}  // namespace uikit
