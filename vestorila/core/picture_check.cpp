#include "vestorila/core/picture_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uikit/picture_size.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace core {

bool remove_oversized_picture(const std::string& path) {
    int frames = 0;
    if (!uikit::picture_file_frames_allowed(path, &frames)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            LOG_ERROR(
                "picture %s of more than %d frames costs more than a still picture and cannot "
                "be removed: %s",
                util::log_text(path).c_str(), uikit::kPictureFramesMax, std::strerror(errno));
        else
            LOG_ERROR("picture %s of more than %d frames costs more than a still picture: removed",
                      util::log_text(path).c_str(), uikit::kPictureFramesMax);
        return true;
    }
    const uikit::PictureSize size = uikit::picture_file_size(path);
    if (!size.known || uikit::picture_size_allowed(size.width, size.height))
        return false;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR(
            "picture %s of %d x %d pixels is larger than any window shows and cannot be "
            "removed: %s",
            util::log_text(path).c_str(), size.width, size.height, std::strerror(errno));
    else
        LOG_ERROR("picture %s of %d x %d pixels is larger than any window shows: removed",
                  util::log_text(path).c_str(), size.width, size.height);
    return true;
}

}  // namespace core
