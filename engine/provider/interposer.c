/* The provider of the provider mode: preloaded into every process, it hands
 * the TCP connections of the processes listed in the shared parameter block
 * to the engine's dispatcher, opened by a transfer header of flag 1. Anything
 * else, and any error on the way, leaves the call as the process made it.
 * Plain C, no state but the real entry point: every connect reads the block
 * afresh, so a new start of the engine is seen at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    kBlockSize = 25632,
    kLockSize = 4096,
    kSlot = 256,
    kMaxNames = 100,
    kHeaderSize = 288,
    kLockWaitMs = 200,
};

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static const char* setting(const char* name, const char* fallback) {
    const char* v = secure_getenv(name); /* never for set-id programs */
    return v && *v == '/' ? v : fallback;
}

/* Copies the block under its lock. 0, or -1. */
static int read_block(uint8_t* out) {
    int fd = shm_open(setting("VESTORILA_SHARE_MEM", "/ShareMemParam"), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    void* data = mmap(NULL, kBlockSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (data == MAP_FAILED)
        return -1;
    int lock_fd =
        shm_open(setting("VESTORILA_SHARE_MEM_LOCK", "/ShareMemLockParam"), O_RDWR | O_CLOEXEC, 0);
    void* lock = MAP_FAILED;
    if (lock_fd >= 0) {
        lock = mmap(NULL, kLockSize, PROT_READ | PROT_WRITE, MAP_SHARED, lock_fd, 0);
        close(lock_fd);
    }
    if (lock == MAP_FAILED) {
        munmap(data, kBlockSize);
        return -1;
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kLockWaitMs * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_t* m = (pthread_mutex_t*)lock;
    int r = pthread_mutex_timedlock(m, &until);
    if (r == EOWNERDEAD)
        r = pthread_mutex_consistent(m);
    if (r == 0) {
        memcpy(out, data, kBlockSize);
        pthread_mutex_unlock(m);
    }
    munmap(lock, kLockSize);
    munmap(data, kBlockSize);
    return r == 0 ? 0 : -1;
}

/* The image name: an argv[0] ending in ".exe" (a Windows game under Wine),
 * else the executable's file name. */
static void image_name(char* out, size_t size) {
    out[0] = '\0';
    char buf[4096];
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n > 0) {
            buf[n] = '\0';
            const char* base = buf;
            for (const char* p = buf; *p; ++p)
                if (*p == '/' || *p == '\\')
                    base = p + 1;
            size_t len = strlen(base);
            if (len >= 4 && strcasecmp(base + len - 4, ".exe") == 0 && len < size) {
                memcpy(out, base, len + 1);
                return;
            }
        }
    }
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return;
    buf[n] = '\0';
    const char* base = strrchr(buf, '/');
    base = base ? base + 1 : buf;
    if (strlen(base) < size)
        memcpy(out, base, strlen(base) + 1);
}

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int send_all(int fd, const void* data, size_t size) {
    const char* p = data;
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    connect_fn real = (connect_fn)dlsym(RTLD_NEXT, "connect");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int saved_errno = errno;
    int type = 0;
    socklen_t type_len = sizeof(type);
    if (!addr || len < (socklen_t)sizeof(struct sockaddr_in) || addr->sa_family != AF_INET ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    struct sockaddr_in dst;
    memcpy(&dst, addr, sizeof(dst));
    if ((ntohl(dst.sin_addr.s_addr) >> 24) == 127 || dst.sin_addr.s_addr == 0) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    static uint8_t block[kBlockSize]; /* guarded by block_mutex */
    static pthread_mutex_t block_mutex = PTHREAD_MUTEX_INITIALIZER;
    char name[kSlot];
    image_name(name, sizeof(name));
    struct sockaddr_in listener;
    memset(&listener, 0, sizeof(listener));
    int listed = 0;
    uint32_t engine = 0;
    pthread_mutex_lock(&block_mutex);
    if (name[0] && read_block(block) == 0) {
        engine = le32(block);
        memcpy(&listener.sin_addr.s_addr, block + 4, 4);
        memcpy(&listener.sin_port, block + 8, 2);
        uint32_t count = le32(block + 28);
        for (uint32_t i = 0; i < count && i < kMaxNames && !listed; ++i) {
            char slot[kSlot];
            memcpy(slot, block + 32 + i * kSlot, kSlot);
            slot[kSlot - 1] = '\0';
            listed = strcasecmp(slot, name) == 0;
        }
    }
    pthread_mutex_unlock(&block_mutex);
    /* A block of an engine that is gone names a dispatcher that is gone. */
    if (!listed || listener.sin_port == 0 || engine == 0 ||
        (kill((pid_t)engine, 0) != 0 && errno != EPERM)) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    listener.sin_family = AF_INET;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int r;
    do
        r = real(fd, (const struct sockaddr*)&listener, sizeof(listener));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        if (flags & O_NONBLOCK)
            fcntl(fd, F_SETFL, flags);
        errno = saved_errno;
        return real(fd, addr, len);
    }
    uint8_t header[kHeaderSize];
    memset(header, 0, sizeof(header));
    header[0] = 1; /* written by the provider */
    memcpy(header + 12, &dst.sin_addr.s_addr, 4);
    memcpy(header + 16, &dst.sin_port, 2);
    memcpy(header + 32, name, strlen(name));
    int sent = send_all(fd, header, sizeof(header));
    if (flags & O_NONBLOCK)
        fcntl(fd, F_SETFL, flags);
    if (sent != 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    errno = saved_errno;
    return 0;
}
