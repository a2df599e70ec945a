#include "platform/owned_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace plat {
namespace {

// A folder whose links only root can have placed.
bool placed_by_root(int dir_fd) {
    struct stat st {};
    return fstat(dir_fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool owned_by(int fd, uid_t owner) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_uid == owner;
}

int fail_with(int fd, int err) {
    if (fd >= 0)
        close(fd);
    errno = err;
    return -1;
}

// Folders on the way are opened as paths only: search permission is enough
// to pass through them (a home folder may be 0711).
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One step of the walk: the component `name` below `dir_fd`.
int open_component(int dir_fd, const char* name, uid_t owner, bool acting_for_other, bool create) {
    int fd = openat(dir_fd, name, kDirFlags | O_NOFOLLOW);
    if (fd >= 0)
        return fd;
    int err = errno;
    if (err == ENOENT && create) {
        if (acting_for_other && !owned_by(dir_fd, owner))
            return fail_with(-1, EACCES);  // never make folders in another's folder
        if (mkdirat(dir_fd, name, 0700) == 0) {
            fd = openat(dir_fd, name, kOpenFlags | O_NOFOLLOW);
            if (fd >= 0 && geteuid() == 0 && owner != 0)
                (void)fchown(fd, owner, static_cast<gid_t>(-1));
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = openat(dir_fd, name, kDirFlags | O_NOFOLLOW);  // made meanwhile
        if (fd >= 0)
            return fd;
        err = errno;
    }
    if (err != ELOOP && err != ENOTDIR) {
        errno = err;
        return -1;
    }
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = err;
        return -1;
    }
    if (acting_for_other && !placed_by_root(dir_fd))
        return fail_with(-1, EACCES);
    return openat(dir_fd, name, kDirFlags);
}

}  // namespace

int open_owned_folder(const char* path, uid_t owner, bool create) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    const bool acting_for_other = geteuid() != owner;
    int dir_fd = open(path[0] == '/' ? "/" : ".", kDirFlags);
    if (dir_fd < 0)
        return -1;
    const char* p = path;
    char name[NAME_MAX + 1];
    for (;;) {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            break;
        std::size_t n = 0;
        while (p[n] != '\0' && p[n] != '/') {
            if (n >= NAME_MAX)
                return fail_with(dir_fd, ENAMETOOLONG);
            name[n] = p[n];
            ++n;
        }
        name[n] = '\0';
        p += n;
        if (n == 1 && name[0] == '.')
            continue;
        if (acting_for_other && n == 2 && name[0] == '.' && name[1] == '.')
            return fail_with(dir_fd, EACCES);
        const int next = open_component(dir_fd, name, owner, acting_for_other, create);
        const int err = errno;
        close(dir_fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir_fd = next;
    }
    if (!owned_by(dir_fd, owner))
        return fail_with(dir_fd, EACCES);
    // A full descriptor of the folder itself where it can be read (its mode
    // can then be changed through it); else the path descriptor, which still
    // serves to open, make and delete names in it.
    const int full = openat(dir_fd, ".", kOpenFlags);
    if (full < 0)
        return dir_fd;
    close(dir_fd);
    return full;
}

int open_owned_file_for_append(int dir_fd, const char* name, uid_t owner, mode_t mode,
                               bool* created) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool made = true;
    int fd = openat(dir_fd, name, kFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = openat(dir_fd, name, kFlags);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail_with(fd, errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != owner && st.st_uid != 0))
        return fail_with(fd, EACCES);
    if (made && geteuid() == 0 && owner != 0)
        (void)fchown(fd, owner, static_cast<gid_t>(-1));
    // Blocking writes from here on: a regular file never waits anyway.
    if (fcntl(fd, F_SETFL, O_APPEND) != 0)
        return fail_with(fd, errno);
    if (created)
        *created = made;
    return fd;
}

int replace_owned_file(int dir_fd, const char* name, uid_t owner, const void* data,
                       std::size_t size, mode_t mode) {
    char tmp[NAME_MAX + 1];
    const std::size_t n = std::strlen(name);
    if (n == 0 || n + 4 > NAME_MAX || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(tmp, name, n);
    std::memcpy(tmp + n, ".tmp", 5);
    // Whatever holds the temporary name (a file left by a run that was
    // killed, or a link someone placed) goes; the new file is made afresh.
    if (unlinkat(dir_fd, tmp, 0) != 0 && errno != ENOENT)
        return -1;
    const int fd = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    int err = 0;
    if (geteuid() == 0 && owner != 0 && fchown(fd, owner, static_cast<gid_t>(-1)) != 0)
        err = errno;
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (!err && left > 0) {
        const ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && renameat(dir_fd, tmp, dir_fd, name) != 0)
        err = errno;
    if (err) {
        unlinkat(dir_fd, tmp, 0);
        errno = err;
        return -1;
    }
    return 0;
}

int open_owned_file_for_read(int dir_fd, const char* name, uid_t owner) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail_with(fd, errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != owner && st.st_uid != 0))
        return fail_with(fd, EACCES);
    return fd;
}

}  // namespace plat
