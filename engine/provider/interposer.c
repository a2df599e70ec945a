/* The provider of the provider mode: preloaded into every process, it hands
 * the TCP connections, UDP datagrams and ICMP echo requests of the processes
 * listed in the shared parameter block to the engine's dispatcher, each
 * opened by a transfer header of flag 1, and gives the dispatcher's replies
 * back to the process as if they came from where it sent. Anything else, and
 * any error on the way, leaves the call as the process made it.
 *
 * TCP: every connect reads the block afresh, so a new start of the engine is
 * seen at once. UDP: a datagram of a listed process goes from its own socket
 * to the UDP listener behind a header naming its destination; a connected
 * socket is connected to the listener instead, its peer kept here. ICMP: the
 * echo socket (datagram or raw) is replaced, under the same descriptor, by a
 * UDP socket that talks to the ICMP listener; replies are given back in the
 * form the original socket would have given them. The block is read at most
 * once a second for datagrams. A socket handed over goes back to direct
 * sending once the engine is gone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "block_folder.h"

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

/* Whether the shared memory file fd is one this process may take its
 * connections' way from: a regular file of root or of this process's own
 * user, writable by its owner alone, of at least size bytes. Any other user
 * can make a block of the same name (after the engine stopped, or before it
 * started), and whatever the block names gets the traffic. */
static int trusted_file(int fd, size_t size, uid_t* owner) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return 0;
    if ((st.st_mode & 022) != 0 || st.st_size < (off_t)size)
        return 0;
    *owner = st.st_uid;
    return 1;
}

/* Reads size bytes at offset 0; a file cut short meanwhile gives -1, never
 * a signal (as touching a mapping of it would). */
static int pread_all(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Copies the block into out, with the uid of its owner. The engine's own
 * user (and root) read under the lock; the lock is writable by its owner
 * alone, so any other reader takes two equal reads as a whole copy (the
 * engine writes the block once per start). 0, or -1. */
static int read_block(const char* data_path, const char* lock_path, uint8_t* out, uid_t* owner) {
    int fd = open(data_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    if (!trusted_file(fd, kBlockSize, owner)) {
        close(fd);
        return -1;
    }
    int r = -1;
    int lock_fd = open(lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    uid_t lock_owner = 0;
    if (lock_fd >= 0 && trusted_file(lock_fd, kLockSize, &lock_owner) && lock_owner == *owner) {
        /* Only the lock's owner (this process's user, or root) can cut it
         * short now: nobody else can turn the mapping into a signal. */
        void* lock = mmap(NULL, kLockSize, PROT_READ | PROT_WRITE, MAP_SHARED, lock_fd, 0);
        close(lock_fd);
        if (lock == MAP_FAILED) {
            close(fd);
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
        int locked = pthread_mutex_timedlock(m, &until);
        if (locked == EOWNERDEAD)
            locked = pthread_mutex_consistent(m);
        if (locked == 0) {
            r = pread_all(fd, out, kBlockSize);
            pthread_mutex_unlock(m);
        }
        munmap(lock, kLockSize);
    } else {
        if (lock_fd >= 0)
            close(lock_fd);
        uint8_t* again = malloc(kBlockSize);
        for (int tries = 0; again && r != 0 && tries < 5; ++tries) {
            if (pread_all(fd, out, kBlockSize) != 0 || pread_all(fd, again, kBlockSize) != 0)
                break;
            if (memcmp(out, again, kBlockSize) == 0)
                r = 0;
        }
        free(again);
    }
    close(fd);
    return r;
}

/* Whether process pid runs with the effective user uid (its status line
 * "Uid:", readable for every process, unlike the owner of its /proc folder
 * that a non-dumpable process gives to root). */
static int process_of_user(uint32_t pid, uid_t uid) {
    if (pid == 0)
        return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/status", (unsigned)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char* line = strstr(buf, "\nUid:");
    if (!line)
        return 0;
    unsigned long real_uid = 0, effective_uid = 0;
    if (sscanf(line + 5, "%lu %lu", &real_uid, &effective_uid) != 2)
        return 0;
    return effective_uid == (unsigned long)uid;
}

/* A listener the block may name: a loopback address, or none (port 0). */
static int loopback_listener(const struct sockaddr_in* l) {
    return l->sin_port == 0 || (ntohl(l->sin_addr.s_addr) >> 24) == 127;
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

/* The real entry points, looked up once. */
typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
typedef ssize_t (*io_fn)(int, void*, size_t);
typedef int (*close_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);
typedef int (*getpeername_fn)(int, struct sockaddr*, socklen_t*);

static void* real_fn(void** slot, const char* name) {
    void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}
#define REAL(type, name)      \
    static void* name##_slot; \
    type real_##name = (type)real_fn(&name##_slot, #name)

/* What the block says for this process. */
enum { kTcp = 0, kUdp = 1, kIcmp = 2 };
struct target {
    int listed;
    uint32_t engine;
    struct sockaddr_in listener[3];
    char name[kSlot];
};

static pthread_mutex_t block_mutex = PTHREAD_MUTEX_INITIALIZER;
static uint8_t block[kBlockSize]; /* guarded by block_mutex */
static struct target cached;      /* guarded by block_mutex */
static int64_t cached_at = -1;    /* ms; guarded by block_mutex */

static int64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int engine_alive(uint32_t engine) {
    return engine != 0 && (kill((pid_t)engine, 0) == 0 || errno == EPERM);
}

/* Reads the blocks data_path and lock_path into out: 0 when they are
 * owner's and name an engine of owner that runs. */
static int engine_block_at(const char* data_path, const char* lock_path, uid_t owner,
                           uint8_t* out) {
    uid_t found = 0;
    return read_block(data_path, lock_path, out, &found) == 0 && found == owner &&
                   process_of_user(le32(out), owner)
               ? 0
               : -1;
}

/* The block of a running engine, into out: the one the test settings name
 * (POSIX shared memory names), else the block of this process's own user's
 * engine, in that user's runtime folder ("/run/user/<uid>/ShareMemParam"
 * with "ShareMemLockParam", block_folder.h), else in /dev/shm
 * ("/ShareMemParam_<uid>" with "/ShareMemLockParam_<uid>"), else root's
 * ("_0"). Each is a place only its user can have made (a name in /dev/shm
 * another user holds is passed over), and its engine must run as that user.
 * 0, or -1. */
static int read_engine_block(uint8_t* out) {
    char data_path[128], lock_path[128];
    const char* named = secure_getenv("VESTORILA_SHARE_MEM");
    if (named && *named == '/') {
        uid_t owner = 0;
        if (snprintf(data_path, sizeof(data_path), "/dev/shm%s",
                     setting("VESTORILA_SHARE_MEM", "/ShareMemParam")) >= (int)sizeof(data_path) ||
            snprintf(lock_path, sizeof(lock_path), "/dev/shm%s",
                     setting("VESTORILA_SHARE_MEM_LOCK", "/ShareMemLockParam")) >=
                (int)sizeof(lock_path))
            return -1;
        return read_block(data_path, lock_path, out, &owner) == 0 &&
                       process_of_user(le32(out), owner)
                   ? 0
                   : -1;
    }
    const uid_t me = geteuid();
    char folder[64];
    if (vestorila_block_folder(me, folder, sizeof(folder)) == 0) {
        snprintf(data_path, sizeof(data_path), "%s/" VESTORILA_BLOCK_FILE, folder);
        snprintf(lock_path, sizeof(lock_path), "%s/" VESTORILA_BLOCK_LOCK_FILE, folder);
        if (engine_block_at(data_path, lock_path, me, out) == 0)
            return 0;
    }
    const uid_t users[2] = {me, 0};
    const int count = me == 0 ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        snprintf(data_path, sizeof(data_path), "/dev/shm/ShareMemParam_%u", (unsigned)users[i]);
        snprintf(lock_path, sizeof(lock_path), "/dev/shm/ShareMemLockParam_%u", (unsigned)users[i]);
        if (engine_block_at(data_path, lock_path, users[i], out) == 0)
            return 0;
    }
    return -1;
}

/* Reads the block (fresh: now; else at most once a second) into *t. 1 when
 * this process is listed and its engine runs, else 0. errno is kept. */
static int lookup(int fresh, struct target* t) {
    const int saved_errno = errno;
    pthread_mutex_lock(&block_mutex);
    const int64_t now = now_ms();
    if (fresh || cached_at < 0 || now - cached_at >= 1000) {
        memset(&cached, 0, sizeof(cached));
        image_name(cached.name, sizeof(cached.name));
        if (cached.name[0] && read_engine_block(block) == 0) {
            cached.engine = le32(block);
            for (int i = 0; i < 3; ++i) {
                cached.listener[i].sin_family = AF_INET;
                memcpy(&cached.listener[i].sin_addr.s_addr, block + 4 + i * 8, 4);
                memcpy(&cached.listener[i].sin_port, block + 8 + i * 8, 2);
            }
            uint32_t count = le32(block + 28);
            for (uint32_t i = 0; i < count && i < kMaxNames && !cached.listed; ++i) {
                char slot[kSlot];
                memcpy(slot, block + 32 + i * kSlot, kSlot);
                slot[kSlot - 1] = '\0';
                cached.listed = strcasecmp(slot, cached.name) == 0;
            }
            /* The engine listens on loopback; a block naming any other
             * address is no engine's. */
            for (int i = 0; i < 3; ++i)
                if (!loopback_listener(&cached.listener[i]))
                    cached.listed = 0;
            if (count > kMaxNames)
                cached.listed = 0;
        }
        cached_at = now;
    }
    *t = cached;
    pthread_mutex_unlock(&block_mutex);
    /* A block of an engine that is gone names a dispatcher that is gone. */
    const int ok = t->listed && engine_alive(t->engine);
    errno = saved_errno;
    return ok;
}

static int routed_destination(const struct sockaddr* addr, socklen_t len, struct sockaddr_in* out) {
    if (!addr || len < (socklen_t)sizeof(struct sockaddr_in) || addr->sa_family != AF_INET)
        return 0;
    memcpy(out, addr, sizeof(*out));
    return (ntohl(out->sin_addr.s_addr) >> 24) != 127 && out->sin_addr.s_addr != 0;
}

static void fill_header(uint8_t* header, const struct sockaddr_in* dst, int with_port,
                        const char* name) {
    memset(header, 0, kHeaderSize);
    header[0] = 1; /* written by the provider */
    memcpy(header + 12, &dst->sin_addr.s_addr, 4);
    if (with_port)
        memcpy(header + 16, &dst->sin_port, 2);
    memcpy(header + 32, name, strnlen(name, kSlot - 1));
}

/* Datagram sockets handed to the dispatcher, by descriptor. */
enum { kDirect = 0, kUdpSent, kUdpConnected, kIcmpDgram, kIcmpRaw };
enum { kMaxFd = 65536 };
struct handed {
    uint8_t kind;
    uint32_t engine;
    struct sockaddr_in listener; /* where the datagrams go, and replies come from */
    struct sockaddr_in peer;     /* a connected UDP socket's destination */
};
static struct handed fds[kMaxFd];

static struct handed* handed_of(int fd) {
    return fd >= 0 && fd < kMaxFd && fds[fd].kind != kDirect ? &fds[fd] : NULL;
}

static void forget(int fd) {
    if (fd >= 0 && fd < kMaxFd)
        fds[fd].kind = kDirect;
}

static int socket_kind(int fd, int* type, int* protocol) {
    socklen_t l1 = sizeof(*type), l2 = sizeof(*protocol);
    int domain = 0;
    socklen_t l3 = sizeof(domain);
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &l3) == 0 && domain == AF_INET &&
           getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &l1) == 0 &&
           getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, protocol, &l2) == 0;
}

/* A handed-over socket whose engine is gone sends directly again: a UDP
 * socket connected to the listener is connected to its peer once more, an
 * echo socket replaced by a UDP one gets an echo socket of its kind back. */
static void give_back(int fd, struct handed* h) {
    const int saved_errno = errno;
    connect_fn real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
    if (h->kind == kUdpConnected && real_connect)
        real_connect(fd, (const struct sockaddr*)&h->peer, sizeof(h->peer));
    if (h->kind == kIcmpDgram || h->kind == kIcmpRaw) {
        REAL(dup3_fn, dup3);
        REAL(close_fn, close);
        int fl = fcntl(fd, F_GETFL), fdfl = fcntl(fd, F_GETFD);
        int s = socket(AF_INET, h->kind == kIcmpRaw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP);
        if (s >= 0 && real_dup3 && real_close) {
            real_dup3(s, fd, (fdfl >= 0 && (fdfl & FD_CLOEXEC)) ? O_CLOEXEC : 0);
            real_close(s);
            if (fl >= 0)
                fcntl(fd, F_SETFL, fl);
        } else if (s >= 0) {
            close(s);
        }
    }
    h->kind = kDirect;
    errno = saved_errno;
}

/* The Internet checksum of data. */
static uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += (uint32_t)data[i] << 8 | data[i + 1];
    if (size & 1)
        sum += (uint32_t)data[size - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons((uint16_t)~sum);
}

/* Sends the gathered payload behind a header to the listener of h. The
 * payload's length, or -1 (errno set) when it could not be sent. */
static ssize_t send_handed(int fd, const struct handed* h, const struct sockaddr_in* dst,
                           const struct iovec* iov, size_t iovcnt, int flags, const char* name) {
    size_t size = 0;
    for (size_t i = 0; i < iovcnt; ++i)
        size += iov[i].iov_len;
    if (size > 65507 - kHeaderSize) {
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t* buf = malloc(kHeaderSize + size);
    if (!buf)
        return -1;
    const int icmp = h->kind == kIcmpDgram || h->kind == kIcmpRaw;
    fill_header(buf, dst, !icmp, name);
    size_t at = kHeaderSize;
    for (size_t i = 0; i < iovcnt; ++i) {
        memcpy(buf + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    if (h->kind == kIcmpDgram && size >= 4) {
        /* The kernel fills a datagram echo socket's checksum: so do we. */
        buf[kHeaderSize + 2] = buf[kHeaderSize + 3] = 0;
        uint16_t c = checksum(buf + kHeaderSize, size);
        memcpy(buf + kHeaderSize + 2, &c, 2);
    }
    REAL(sendto_fn, sendto);
    ssize_t n = -1;
    if (real_sendto) {
        const struct sockaddr* to =
            h->kind == kUdpConnected ? NULL : (const struct sockaddr*)&h->listener;
        n = real_sendto(fd, buf, kHeaderSize + size, flags | MSG_NOSIGNAL, to,
                        to ? sizeof(h->listener) : 0);
    }
    free(buf);
    return n < 0 ? -1 : (ssize_t)size;
}

/* Decides for a datagram of fd to dst: 1 with *h ready to send through the
 * dispatcher, 0 to leave the call alone. */
static int take_datagram(int fd, const struct sockaddr_in* dst, struct handed** out, char* name) {
    struct handed* h = handed_of(fd);
    struct target t;
    if (h) {
        if (!engine_alive(h->engine)) {
            give_back(fd, h);
            return 0;
        }
        if (!lookup(0, &t)) {
            give_back(fd, h);
            return 0;
        }
        memcpy(name, t.name, kSlot);
        *out = h;
        return 1;
    }
    if (fd < 0 || fd >= kMaxFd || !dst || !lookup(0, &t))
        return 0;
    int type = 0, protocol = 0;
    const int saved_errno = errno;
    if (!socket_kind(fd, &type, &protocol)) {
        errno = saved_errno;
        return 0;
    }
    errno = saved_errno;
    int kind = kDirect;
    if (type == SOCK_DGRAM && protocol == IPPROTO_UDP)
        kind = kUdpSent;
    else if (type == SOCK_DGRAM && protocol == IPPROTO_ICMP)
        kind = kIcmpDgram;
    else if (type == SOCK_RAW && protocol == IPPROTO_ICMP)
        kind = kIcmpRaw;
    if (kind == kDirect)
        return 0;
    const struct sockaddr_in* l = &t.listener[kind == kUdpSent ? kUdp : kIcmp];
    if (l->sin_port == 0)
        return 0;
    if (kind == kIcmpRaw) {
        int hdrincl = 0;
        socklen_t hl = sizeof(hdrincl);
        if (getsockopt(fd, IPPROTO_IP, IP_HDRINCL, &hdrincl, &hl) != 0 || hdrincl) {
            errno = saved_errno;
            return 0;
        }
    }
    if (kind == kIcmpDgram || kind == kIcmpRaw) {
        /* The echo socket gives way to a UDP socket under its descriptor. */
        REAL(dup3_fn, dup3);
        REAL(close_fn, close);
        int fl = fcntl(fd, F_GETFL), fdfl = fcntl(fd, F_GETFD);
        int u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (u < 0 || fl < 0 || fdfl < 0 || !real_dup3 || !real_close) {
            if (u >= 0)
                close(u);
            errno = saved_errno;
            return 0;
        }
        int r = real_dup3(u, fd, (fdfl & FD_CLOEXEC) ? O_CLOEXEC : 0);
        real_close(u);
        if (r != fd) {
            errno = saved_errno;
            return 0;
        }
        fcntl(fd, F_SETFL, fl);
    }
    h = &fds[fd];
    h->engine = t.engine;
    h->listener = *l;
    h->kind = (uint8_t)kind;
    memcpy(name, t.name, kSlot);
    *out = h;
    errno = saved_errno;
    return 1;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    REAL(sendmsg_fn, sendmsg);
    if (!real_sendmsg) {
        errno = ENOSYS;
        return -1;
    }
    struct handed* h = handed_of(fd);
    struct sockaddr_in dst;
    int routed = msg && routed_destination(msg->msg_name, msg->msg_namelen, &dst);
    if (msg && !msg->msg_name && h && h->kind == kUdpConnected) {
        dst = h->peer;
        routed = 1;
    }
    char name[kSlot];
    if (!routed || !take_datagram(fd, &dst, &h, name))
        return real_sendmsg(fd, msg, flags);
    const int saved_errno = errno;
    ssize_t n = send_handed(fd, h, &dst, msg->msg_iov, msg->msg_iovlen, flags, name);
    if (n >= 0) {
        errno = saved_errno;
        return n;
    }
    /* Fail open: the datagram goes as the process sent it. */
    give_back(fd, h);
    errno = saved_errno;
    return real_sendmsg(fd, msg, flags);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* addr,
               socklen_t len) {
    struct iovec iov = {(void*)data, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = (void*)addr;
    msg.msg_namelen = addr ? len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!handed_of(fd) && addr) {
        struct sockaddr_in dst;
        if (!routed_destination(addr, len, &dst)) {
            REAL(sendto_fn, sendto);
            if (!real_sendto) {
                errno = ENOSYS;
                return -1;
            }
            return real_sendto(fd, data, size, flags, addr, len);
        }
    }
    if (!handed_of(fd) && !addr) {
        REAL(sendto_fn, sendto);
        if (!real_sendto) {
            errno = ENOSYS;
            return -1;
        }
        return real_sendto(fd, data, size, flags, addr, len);
    }
    return sendmsg(fd, &msg, flags);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    if (handed_of(fd))
        return sendto(fd, data, size, flags, NULL, 0);
    REAL(sendto_fn, sendto);
    if (!real_sendto) {
        errno = ENOSYS;
        return -1;
    }
    return real_sendto(fd, data, size, flags, NULL, 0);
}

/* read and write of a handed-over socket; a descriptor closed behind this
 * library's back (not through close) is forgotten at its first use. */
ssize_t write(int fd, const void* data, size_t size) {
    REAL(io_fn, write);
    if (!real_write) {
        errno = ENOSYS;
        return -1;
    }
    if (handed_of(fd)) {
        ssize_t n = sendto(fd, data, size, 0, NULL, 0);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        forget(fd);
    }
    return real_write(fd, (void*)data, size);
}

static int from_listener(const struct handed* h, const struct sockaddr_in* from) {
    return from->sin_family == AF_INET && from->sin_port == h->listener.sin_port &&
           (from->sin_addr.s_addr == h->listener.sin_addr.s_addr ||
            (ntohl(from->sin_addr.s_addr) >> 24) == 127);
}

/* Receives one datagram of a handed-over socket: a reply of the dispatcher
 * is given without its header, from the party the header names (an echo
 * reply on a raw socket behind an IPv4 header, as the kernel gives it). */
ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    REAL(recvmsg_fn, recvmsg);
    if (!real_recvmsg) {
        errno = ENOSYS;
        return -1;
    }
    struct handed* h = handed_of(fd);
    if (!h || !msg)
        return real_recvmsg(fd, msg, flags);
    enum { kBounce = 65536 + 20 };
    uint8_t* buf = malloc(kBounce);
    if (!buf)
        return real_recvmsg(fd, msg, flags);
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    struct iovec iov = {buf + 20, kBounce - 20};
    struct msghdr in;
    memset(&in, 0, sizeof(in));
    in.msg_name = &from;
    in.msg_namelen = sizeof(from);
    in.msg_iov = &iov;
    in.msg_iovlen = 1;
    in.msg_control = msg->msg_control;
    in.msg_controllen = msg->msg_controllen;
    ssize_t n = real_recvmsg(fd, &in, flags & ~MSG_TRUNC);
    if (n < 0) {
        free(buf);
        return n;
    }
    uint8_t* data = buf + 20;
    size_t size = (size_t)n;
    if (from_listener(h, &from) && size > kHeaderSize) {
        memcpy(&from.sin_addr.s_addr, data + 4, 4);
        memcpy(&from.sin_port, data + 8, 2);
        uint32_t to = 0;
        memcpy(&to, data + 12, 4);
        data += kHeaderSize;
        size -= kHeaderSize;
        if (h->kind == kIcmpRaw) {
            struct iphdr ip;
            memset(&ip, 0, sizeof(ip));
            ip.version = 4;
            ip.ihl = 5;
            ip.tot_len = htons((uint16_t)(size + sizeof(ip)));
            ip.ttl = 64;
            ip.protocol = IPPROTO_ICMP;
            ip.saddr = from.sin_addr.s_addr;
            ip.daddr = to;
            ip.check = checksum((const uint8_t*)&ip, sizeof(ip));
            data -= sizeof(ip);
            memcpy(data, &ip, sizeof(ip));
            size += sizeof(ip);
        }
        if (h->kind == kIcmpDgram || h->kind == kIcmpRaw)
            from.sin_port = 0;
    }
    size_t copied = 0;
    for (size_t i = 0; i < (size_t)msg->msg_iovlen && copied < size; ++i) {
        size_t take = msg->msg_iov[i].iov_len;
        if (take > size - copied)
            take = size - copied;
        memcpy(msg->msg_iov[i].iov_base, data + copied, take);
        copied += take;
    }
    free(buf);
    if (msg->msg_name) {
        socklen_t len = msg->msg_namelen < sizeof(from) ? msg->msg_namelen : sizeof(from);
        memcpy(msg->msg_name, &from, len);
        msg->msg_namelen = sizeof(from);
    }
    msg->msg_controllen = in.msg_controllen;
    msg->msg_flags = in.msg_flags & ~MSG_TRUNC;
    if (copied < size)
        msg->msg_flags |= MSG_TRUNC;
    return (ssize_t)((flags & MSG_TRUNC) ? size : copied);
}

ssize_t recvfrom(int fd, void* data, size_t size, int flags, struct sockaddr* addr,
                 socklen_t* len) {
    if (!handed_of(fd)) {
        typedef ssize_t (*recvfrom_fn)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
        REAL(recvfrom_fn, recvfrom);
        if (!real_recvfrom) {
            errno = ENOSYS;
            return -1;
        }
        return real_recvfrom(fd, data, size, flags, addr, len);
    }
    struct iovec iov = {data, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = addr && len ? addr : NULL;
    msg.msg_namelen = addr && len ? *len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, flags);
    if (n >= 0 && addr && len)
        *len = msg.msg_namelen;
    return n;
}

ssize_t recv(int fd, void* data, size_t size, int flags) {
    return recvfrom(fd, data, size, flags, NULL, NULL);
}

ssize_t read(int fd, void* data, size_t size) {
    REAL(io_fn, read);
    if (!real_read) {
        errno = ENOSYS;
        return -1;
    }
    if (handed_of(fd)) {
        ssize_t n = recvfrom(fd, data, size, 0, NULL, NULL);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        forget(fd);
    }
    return real_read(fd, data, size);
}

int getpeername(int fd, struct sockaddr* addr, socklen_t* len) {
    struct handed* h = handed_of(fd);
    if (h && h->kind == kUdpConnected && addr && len) {
        socklen_t n = *len < sizeof(h->peer) ? *len : sizeof(h->peer);
        memcpy(addr, &h->peer, n);
        *len = sizeof(h->peer);
        return 0;
    }
    REAL(getpeername_fn, getpeername);
    if (!real_getpeername) {
        errno = ENOSYS;
        return -1;
    }
    return real_getpeername(fd, addr, len);
}

int close(int fd) {
    forget(fd);
    REAL(close_fn, close);
    if (!real_close) {
        errno = ENOSYS;
        return -1;
    }
    return real_close(fd);
}

int dup2(int from, int to) {
    if (from != to)
        forget(to);
    REAL(dup2_fn, dup2);
    if (!real_dup2) {
        errno = ENOSYS;
        return -1;
    }
    return real_dup2(from, to);
}

int dup3(int from, int to, int flags) {
    forget(to);
    REAL(dup3_fn, dup3);
    if (!real_dup3) {
        errno = ENOSYS;
        return -1;
    }
    return real_dup3(from, to, flags);
}

/* A UDP socket of a listed process connected to a routed destination is
 * connected to the UDP listener instead; its peer is kept here. */
static int connect_udp(connect_fn real, int fd, const struct sockaddr_in* dst) {
    struct target t;
    if (fd >= kMaxFd || !lookup(0, &t) || t.listener[kUdp].sin_port == 0)
        return -1;
    int r;
    do
        r = real(fd, (const struct sockaddr*)&t.listener[kUdp], sizeof(t.listener[kUdp]));
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return -1;
    struct handed* h = &fds[fd];
    h->engine = t.engine;
    h->listener = t.listener[kUdp];
    h->peer = *dst;
    h->kind = kUdpConnected;
    return 0;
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
    forget(fd); /* a new connect decides afresh */
    struct sockaddr_in dst;
    int type = 0, protocol = 0;
    if (!routed_destination(addr, len, &dst) || !socket_kind(fd, &type, &protocol)) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    if (type == SOCK_DGRAM && protocol == IPPROTO_UDP) {
        if (connect_udp(real, fd, &dst) == 0) {
            errno = saved_errno;
            return 0;
        }
        errno = saved_errno;
        return real(fd, addr, len);
    }
    struct target t;
    if (type != SOCK_STREAM || !lookup(1, &t) || t.listener[kTcp].sin_port == 0) {
        errno = saved_errno;
        return real(fd, addr, len);
    }
    const struct sockaddr_in listener = t.listener[kTcp];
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
    fill_header(header, &dst, 1, t.name);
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
