// Where layouts and images come from: the skin archive (a zip file whose
// entries may be enciphered with the skin password) or, for an absolute
// path, a file outside it. Images are decoded once and cached; the copy of a
// file outside the archive is dropped when the file changes.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
    // nothing when it is missing or cannot be decoded.
    std::shared_ptr<Image> image(const std::string& name);

    void clear_images();

private:
    struct Cached {
        std::shared_ptr<Image> image;
        long long mtime_ns = 0;
        long long size = -1;
    };
    SkinArchive archive_;
    std::mutex mutex_;
    std::unordered_map<std::string, Cached> images_;
};

// Decodes picture bytes (PNG, JPEG, GIF, BMP ...); nothing when they are not
// a picture, when the header announces a size beyond picture_size_allowed
// (refused before the pixels are allocated), or when no surface can be made.
std::shared_ptr<Image> decode_image(const std::string& bytes);

// Makes the font faces the layouts name ("微软雅黑", "黑体", "楷体", "宋体")
// resolve to the installed CJK fonts. Runs once, before the first text.
void install_font_aliases();
// The same aliases into a fontconfig configuration; false when refused.
bool load_font_aliases(FcConfig* config);

}  // namespace uikit
