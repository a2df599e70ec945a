#include "vestorila/core/picture_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "uikit/picture_size.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace core {

bool remove_oversized_picture(const std::string& path) {
    // The client's own reading of the header and walk of the blocks or
    // chunks, no decoder: bounded by the file's bytes whatever they hold.
    const uikit::PictureSize size = uikit::picture_file_size(path);
    std::string what;
    if (size.refused != nullptr)
        what = std::string("is ") + size.refused;
    else if (size.frames > uikit::kPictureFramesMax)
        what = "of more than " + std::to_string(uikit::kPictureFramesMax) +
               " frames costs more than a still picture";
    else if (size.known && !uikit::picture_size_allowed(size.width, size.height))
        what = "of " + std::to_string(size.width) + " x " + std::to_string(size.height) +
               " pixels is larger than any window shows";
    else
        return false;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR("picture %s %s and cannot be removed: %s", util::log_text(path).c_str(),
                  what.c_str(), std::strerror(errno));
    else
        LOG_ERROR("picture %s %s: removed", util::log_text(path).c_str(), what.c_str());
    return true;
}

void remove_slow_picture(const std::string& path, std::chrono::nanoseconds bound) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR("picture %s takes more than %lld ms to decode and cannot be removed: %s",
                  util::log_text(path).c_str(), ms, std::strerror(errno));
    else
        LOG_ERROR("picture %s takes more than %lld ms to decode: removed",
                  util::log_text(path).c_str(), ms);
}

uikit::Decoded check_kept_picture(const std::string& path, const uikit::DecodeBound& bound) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return uikit::Decoded::kRefused;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    uikit::Decoded outcome = uikit::Decoded::kRefused;
    GdkPixbuf* picture = uikit::decode_pixbuf(bytes.str(), bound, &outcome);
    if (picture != nullptr)
        g_object_unref(picture);
    if (outcome == uikit::Decoded::kTooSlow)
        remove_slow_picture(path, bound.time);
    return outcome;
}

}  // namespace core
