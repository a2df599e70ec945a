/*
 * Each public function splits the state path into folder and file name, opens that folder through
 * plat::open_owned_folder for the folder owner's uid, then does its one file step relative to the
 * folder descriptor and closes it before returning. errno is saved across each close so the caller
 * sees the error of the step that failed. Write and remove turn that error into the platform's
 * last-error value, while read and exists report false.
 */
#include "engine/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/win_errors.h"

namespace engine {
namespace {

// The folder and the file name of a state file's path.
bool split(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    // A path with no slash, or one ending in a slash, has no file name: "state" and "/a/state/"
    // both give false.
    if (slash == std::string::npos || slash + 1 == path.size())
        return false;
    // A file at the root, "/x", gets the folder "/" rather than an empty text.
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

// The state file's folder, opened for the folder's user; -1 with errno.
int open_dir(const std::string& path, std::string& name, bool create) {
    std::string dir;
    if (!split(path, dir, name)) {
        errno = EINVAL;
        return -1;
    }
    return plat::open_owned_folder(dir.c_str(), plat::folder_owner_uid(), create);
}

}  // namespace

std::string engine_state_dir() {
    return plat::app_data_dir() + "/state";
}

std::string acc_running_mark_path() {
    return engine_state_dir() + "/acc_running";
}

std::uint32_t write_state_file(const std::string& path, const std::string& text) {
    std::string name;
    const int dir = open_dir(path, name, true);
    if (dir < 0)
        return plat::set_last_error_from_errno();
    const int rc = plat::replace_owned_file(dir, name.c_str(), plat::folder_owner_uid(),
                                            text.data(), text.size(), 0600);
    // close may overwrite errno, so the error of the replace step is kept and restored before it
    // is converted.
    const int err = errno;
    close(dir);
    if (rc != 0) {
        errno = err;
        return plat::set_last_error_from_errno();
    }
    return 0;
}

bool read_state_file(const std::string& path, std::string& text, std::size_t max_size) {
    std::string name;
    const int dir = open_dir(path, name, false);
    if (dir < 0)
        return false;
    const int fd = plat::open_owned_file_for_read(dir, name.c_str(), plat::folder_owner_uid());
    int err = errno;
    close(dir);
    if (fd < 0) {
        errno = err;
        return false;
    }
    std::string out;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // With the default 1 MiB limit, 256 full reads fill out to exactly 1048576 bytes and are
        // accepted; any further byte read gives EFBIG.
        if (out.size() + static_cast<std::size_t>(n) > max_size) {
            err = EFBIG;
            ok = false;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!ok) {
        errno = err;
        return false;
    }
    // text is changed only on success; on failure it keeps what it held.
    text.swap(out);
    return true;
}

std::uint32_t remove_state_file(const std::string& path) {
    std::string name;
    const int dir = open_dir(path, name, false);
    if (dir < 0)
        return errno == ENOENT ? 0 : plat::set_last_error_from_errno();
    const int rc = unlinkat(dir, name.c_str(), 0);
    const int err = errno;
    close(dir);
    if (rc != 0 && err != ENOENT) {
        errno = err;
        return plat::set_last_error_from_errno();
    }
    return 0;
}

bool state_file_exists(const std::string& path) {
    std::string name;
    const int dir = open_dir(path, name, false);
    if (dir < 0)
        return false;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link at the name counts even when what it points to is missing.
    const bool found = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return found;
}

}  // namespace engine
