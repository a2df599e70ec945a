/* Where the engine of a user other than root keeps its shared parameter
 * blocks, for the engine (C++) and the interposer (C) alike: the user's
 * runtime folder "/run/user/<uid>", where nobody but that user and root can
 * make a name. /dev/shm is everyone's, and a name made there first by another
 * user cannot be removed by the engine's user, so blocks kept there can be
 * kept from that user by anyone. The folder is found from the uid alone
 * (never from the environment), and taken only when "/run" and "/run/user"
 * are root's folders that nobody else may write, and "/run/user/<uid>" is a
 * folder (not a link) of that uid that nobody else may write. Root's engine
 * keeps its blocks in /dev/shm: everyone reads them, and root removes any
 * name there. */
#ifndef VESTORILA_PROVIDER_BLOCK_FOLDER_H
#define VESTORILA_PROVIDER_BLOCK_FOLDER_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define VESTORILA_BLOCK_FILE "ShareMemParam"
#define VESTORILA_BLOCK_LOCK_FILE "ShareMemLockParam"

/* Writes "/run/user/<uid>" into out (size bytes) and returns 0 when that
 * folder is uid's as said above; -1 otherwise, and always for root. */
static inline int vestorila_block_folder(uid_t uid, char* out, size_t size) {
    char number[16];
    if (uid == 0 || snprintf(number, sizeof(number), "%u", (unsigned)uid) <= 0 ||
        snprintf(out, size, "/run/user/%s", number) >= (int)size)
        return -1;
    const char* parts[3] = {"run", "user", number};
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 3; ++i) {
        const int next = openat(fd, parts[i], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != (i < 2 ? 0 : uid) || (st.st_mode & 022) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

#endif
