// Folders and files of a user opened safely by a process that may be more
// privileged than that user (the engine under pkexec runs as root but writes
// into the invoking user's folders). A user must never be able to turn such a
// write into a write somewhere else by placing a symbolic link or a hard link.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace plat {

// Opens the folder `path` (absolute, or relative to the working folder) one
// component at a time, each relative to the handle of the one before, and
// returns a descriptor of it (O_DIRECTORY, close-on-exec; an O_PATH one when
// the folder cannot be read, which still serves for the *at calls) when the
// folder belongs to `owner`; folders on the way need only search permission; -1 otherwise (errno
// set; EACCES for a folder of another owner or a link that is not followed).
//
// When the process acts for another user (its effective uid is not `owner`),
// a symbolic link is followed only where the folder holding it belongs to root
// and is writable by nobody else (a link the system placed, such as a /home
// that points elsewhere); a link inside a folder the user can write is never
// followed. Acting as `owner` itself, links are followed as usual: the kernel's
// own checks already apply to that user.
//
// With `create`, a missing component is made (mode 0700) relative to its
// parent's handle, only inside a folder of `owner` when acting for another
// user, and given to `owner` through the new folder's own handle when running
// as root. Async-signal-safe: no allocation, only system calls.
int open_owned_folder(const char* path, uid_t owner, bool create);

// Opens `name` in the folder `dir_fd` for appending (O_WRONLY | O_APPEND,
// close-on-exec), creating it with `mode` when missing, never through a
// symbolic link (O_NOFOLLOW) and never blocking on a FIFO. The file must be a
// regular file with a single link belonging to `owner` or root; a new file
// made by root is given to `owner`. Returns the descriptor, or -1 (errno set;
// EACCES for a file that fails these checks). *created tells whether the file
// was made by this call.
int open_owned_file_for_append(int dir_fd, const char* name, uid_t owner, mode_t mode,
                               bool* created);

// Replaces `name` in the folder `dir_fd` whole with `size` bytes of `data`:
// the bytes go into a new file "<name>.tmp" made exclusively (O_EXCL, so
// never through a link; whatever the name held before is removed first),
// synced, given to `owner` when made by root, and renamed over `name` (a link
// placed at `name` is replaced, never followed). 0, or -1 with errno set (the
// temporary file is removed again).
int replace_owned_file(int dir_fd, const char* name, uid_t owner, const void* data,
                       std::size_t size, mode_t mode);

// Opens `name` in the folder `dir_fd` for reading, never through a symbolic
// link and never blocking on a FIFO. The file must be a regular file with a
// single link belonging to `owner` or root. The descriptor, or -1 (errno set;
// EACCES for a file that fails these checks).
int open_owned_file_for_read(int dir_fd, const char* name, uid_t owner);

}  // namespace plat
