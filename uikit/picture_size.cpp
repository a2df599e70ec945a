#include "uikit/picture_size.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <fstream>
#include <iterator>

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
                return true;
        }
        return false;
    };
    int frames = 0;
    while (pos < n && frames <= limit) {
        const std::uint8_t block = at(pos++);
        if (block == 0x21) {  // an extension: its label, then sub-blocks
            if (pos >= n)
                break;
            ++pos;
            if (!skip_sub_blocks())
                break;
        } else if (block == 0x2C) {  // an image: descriptor, colours, LZW data
            if (pos + 9 > n)
                break;
            const std::uint8_t packed = at(pos + 8);
            pos += 9;
            if (packed & 0x80)
                pos += 3u * (2u << (packed & 7));
            ++pos;  // the LZW minimum code size
            ++frames;
            if (pos > n || !skip_sub_blocks())
                break;
        } else {  // the trailer, or bytes the decoder will refuse
            break;
        }
    }
    return frames;
}

bool picture_frames_allowed(const std::string& bytes) {
    return gif_frame_count(bytes) <= kPictureFramesMax;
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
    return count <= kPictureFramesMax;
}

}  // namespace uikit
