/*
 * Removes downloaded pictures that cannot or should not be shown, logging each removal.
 * remove_oversized_picture judges a file from its header alone through uikit::picture_file_size,
 * before any decoder runs. check_kept_picture reads the whole file, decodes it under a time bound
 * and sends a refusal or a slow decode on to remove_undecodable_picture. All removals go through
 * remove_logged.
 */
#include "vestorila/core/picture_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uikit/picture_size.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace core {
namespace {

void remove_logged(const std::string& path, const std::string& what) {
    // A file that is already gone (ENOENT) counts as removed. Any other unlink failure is logged
    // with its error text and the file stays.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR("picture %s %s and cannot be removed: %s", util::log_text(path).c_str(),
                  what.c_str(), std::strerror(errno));
    else
        LOG_ERROR("picture %s %s: removed", util::log_text(path).c_str(), what.c_str());
}

// Device, inode, size and modification time down to the nanosecond must all match. A rename over
// the path changes the inode, and a rewrite in place usually changes the size or the time.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool remove_oversized_picture(const std::string& path) {
    // The client's own reading of the header and walk of the blocks or
    // chunks, no decoder: bounded by the file's bytes whatever they hold.
    const uikit::PictureSize size = uikit::picture_file_size(path);
    std::string what;
    // The checks run in order and the first hit gives the reason: a refused header, then the frame
    // count, then the pixel cost, which is asked only where the size is known.
    if (size.refused != nullptr)
        what = std::string("is ") + size.refused;
    else if (size.frames > uikit::kPictureFramesMax)
        what = "of more than " + std::to_string(uikit::kPictureFramesMax) +
               " frames costs more than a still picture";
    else if (const char* costly = size.known ? uikit::picture_cost_refusal(size) : nullptr)
        what = "of " + std::to_string(size.width) + " x " + std::to_string(size.height) +
               " pixels is " + costly;
    else
        return false;
    remove_logged(path, what);
    return true;
}

void remove_slow_picture(const std::string& path, std::chrono::nanoseconds bound) {
    // The bound is truncated to whole milliseconds, so 1.5 s is logged as "1500 ms".
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    remove_logged(path, "takes more than " + std::to_string(ms) + " ms to decode");
}

void remove_undecodable_picture(const std::string& path, uikit::Decoded why,
                                std::chrono::nanoseconds bound) {
    // kPicture and kEnded match neither branch and remove nothing.
    if (why == uikit::Decoded::kTooSlow)
        remove_slow_picture(path, bound);
    else if (why == uikit::Decoded::kRefused)
        remove_logged(path, "does not decode");
}

uikit::Decoded check_kept_picture(const std::string& path, const uikit::DecodeBound& bound) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return uikit::Decoded::kRefused;  // gone: nothing to remove
    struct stat read_st {};
    std::string bytes;
    // A file that is not regular, or is larger than kPictureFileBytesMax, is never read or
    // decoded. Its outcome stays kRefused and it is removed below if the path is unchanged.
    bool whole = fstat(fd, &read_st) == 0 && S_ISREG(read_st.st_mode) &&
                 static_cast<unsigned long long>(read_st.st_size) <= uikit::kPictureFileBytesMax;
    if (whole) {
        bytes.resize(static_cast<std::size_t>(read_st.st_size));
        std::size_t got = 0;
        // Short reads are resumed and EINTR is retried. End of file or an error stops the loop and
        // the string is cut to what arrived, so a file that shrank meanwhile is decoded from fewer
        // bytes.
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    close(fd);
    uikit::Decoded outcome = uikit::Decoded::kRefused;
    if (whole) {
        GdkPixbuf* picture = uikit::decode_pixbuf(bytes, bound, &outcome);
        if (picture != nullptr)
            g_object_unref(picture);
    }
    // Only kRefused and kTooSlow go on to removal.
    if (outcome != uikit::Decoded::kRefused && outcome != uikit::Decoded::kTooSlow)
        return outcome;
    // Only the copy that was decoded: a download renamed over it meanwhile
    // is another file, checked on its own.
    struct stat now_st {};
    // lstat describes the path itself, so a symlink now standing at the path does not match the
    // opened file and nothing is removed.
    if (lstat(path.c_str(), &now_st) == 0 && same_file(read_st, now_st))
        remove_undecodable_picture(path, outcome, bound.time);
    return outcome;
}

}  // namespace core
