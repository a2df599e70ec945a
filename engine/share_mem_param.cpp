#include "engine/share_mem_param.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/provider/block_folder.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_listener(std::uint8_t* p, const ShareMemListener& l) {
    put32(p, l.ip);
    std::memcpy(p + 4, &l.port, 2);
}

ShareMemListener get_listener(const std::uint8_t* p) {
    ShareMemListener l;
    std::memcpy(&l.ip, p, 4);
    std::memcpy(&l.port, p + 4, 2);
    return l;
}

// Locks the robust mutex within wait_ms; a lock whose holder died is made
// consistent and kept. 0, or the error of the wait.
int timed_lock(pthread_mutex_t* m, int wait_ms) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int r = pthread_mutex_timedlock(m, &until);
    if (r == EOWNERDEAD)
        r = pthread_mutex_consistent(m);
    return r;
}

void* map_shared(int fd, std::size_t size, int prot) {
    void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::vector<std::uint8_t> build_share_mem_block(std::uint32_t engine_pid,
                                                const ShareMemListener& tcp,
                                                const ShareMemListener& udp,
                                                const ShareMemListener& icmp,
                                                std::vector<std::string> names) {
    std::vector<std::uint8_t> block(kShareMemParamSize, 0);
    put_le32(block.data(), engine_pid);
    put_listener(block.data() + 4, tcp);
    put_listener(block.data() + 12, udp);
    put_listener(block.data() + 20, icmp);
    std::sort(names.begin(), names.end());
    std::uint32_t count = 0;
    for (const std::string& name : names) {
        if (name.size() >= kShareMemNameSlot) {
            LOG_ERROR("process name of %zu bytes does not fit the share memory, skipped: %.64s...",
                      name.size(), name.c_str());
            continue;
        }
        if (name.find('\0') != std::string::npos) {
            LOG_ERROR("process name with a zero byte skipped: %s", name.c_str());
            continue;
        }
        if (count == kShareMemMaxNames) {
            LOG_ERROR("share memory holds %zu process names, %s and later skipped",
                      kShareMemMaxNames, name.c_str());
            break;
        }
        std::memcpy(block.data() + kShareMemNamesOffset + count * kShareMemNameSlot, name.data(),
                    name.size());
        ++count;
    }
    put_le32(block.data() + 28, count);
    return block;
}

bool parse_share_mem_block(const std::uint8_t* data, std::size_t size, ShareMemContent& out) {
    if (size < kShareMemParamSize)
        return false;
    std::uint32_t count = get_le32(data + 28);
    if (count > kShareMemMaxNames)
        return false;
    out.engine_pid = get_le32(data);
    out.tcp = get_listener(data + 4);
    out.udp = get_listener(data + 12);
    out.icmp = get_listener(data + 20);
    out.names.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* slot =
            reinterpret_cast<const char*>(data + kShareMemNamesOffset + i * kShareMemNameSlot);
        out.names.emplace_back(slot, strnlen(slot, kShareMemNameSlot - 1));
    }
    return true;
}

std::string share_mem_param_name(uid_t uid) {
    return std::string(kShareMemParamName) + "_" + std::to_string(uid);
}

std::string share_mem_lock_name(uid_t uid) {
    return std::string(kShareMemLockName) + "_" + std::to_string(uid);
}

std::string share_mem_folder(uid_t uid) {
    char folder[64];
    return vestorila_block_folder(uid, folder, sizeof(folder)) == 0 ? std::string(folder)
                                                                    : std::string();
}

ShareMemPlace share_mem_place(uid_t uid) {
    const std::string folder = share_mem_folder(uid);
    if (folder.empty())
        return {share_mem_param_name(uid), share_mem_lock_name(uid)};
    return {folder + "/" VESTORILA_BLOCK_FILE, folder + "/" VESTORILA_BLOCK_LOCK_FILE};
}

std::string share_mem_file(const std::string& name) {
    return name.find('/', 1) == std::string::npos ? "/dev/shm" + name : name;
}

namespace {

// Opens a block's file as shm_open does (no link followed, closed on exec).
int open_block(const std::string& name, int flags, mode_t mode = 0) {
    return open(share_mem_file(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

void unlink_block(const std::string& name) {
    unlink(share_mem_file(name).c_str());
}

// Says who holds a name this engine could not make: a file of another user
// in /dev/shm, which only that user or an administrator can remove.
void log_holder(const std::string& name) {
    struct stat st {};
    const std::string file = share_mem_file(name);
    if (stat(file.c_str(), &st) != 0 || st.st_uid == geteuid())
        return;
    std::string user = "uid " + std::to_string(st.st_uid);
    char buf[1024];
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof(buf), &found) == 0 && found)
        user = std::string(found->pw_name) + " (" + user + ")";
    LOG_ERROR(
        "share memory %s is held by user %s, not by this engine's user (uid %u): only "
        "that user or an administrator can remove %s",
        name.c_str(), util::log_text(user).c_str(), static_cast<unsigned>(geteuid()), file.c_str());
}

}  // namespace

ShareMemParam::ShareMemParam() : own_place_(true), lock_wait_ms_(2000) {}

ShareMemParam::ShareMemParam(std::string name, std::string lock_name, int lock_wait_ms)
    : name_(std::move(name)), lock_name_(std::move(lock_name)), lock_wait_ms_(lock_wait_ms) {}

ShareMemParam::~ShareMemParam() {
    if (data_)
        munmap(data_, kShareMemParamSize);
    if (mutex_)
        munmap(mutex_, kShareMemLockSize);
    if (fd_ >= 0)
        close(fd_);
}

void ShareMemParam::unlink_names() {
    if (own_place_ && name_.empty()) {
        const ShareMemPlace place = share_mem_place(geteuid());
        name_ = place.data;
        lock_name_ = place.lock;
    }
    unlink_block(name_);
    unlink_block(lock_name_);
}

void ShareMemParam::remove() {
    if (data_)
        munmap(data_, kShareMemParamSize);
    if (mutex_)
        munmap(mutex_, kShareMemLockSize);
    if (fd_ >= 0)
        close(fd_);
    data_ = nullptr;
    mutex_ = nullptr;
    fd_ = -1;
    unlink_names();
}

int ShareMemParam::create() {
    if (own_place_) {
        const uid_t uid = geteuid();
        const ShareMemPlace place = share_mem_place(uid);
        name_ = place.data;
        lock_name_ = place.lock;
        if (name_ != share_mem_param_name(uid)) {
            // Blocks of an engine that used /dev/shm are no longer this
            // user's engine's.
            unlink_block(share_mem_param_name(uid));
            unlink_block(share_mem_lock_name(uid));
        } else if (uid != 0) {
            LOG_INFO(
                "share memory in /dev/shm: uid %u has no runtime folder /run/user/%u that "
                "only it can make names in",
                static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        }
    }
    // Blocks a former engine left are replaced; one that cannot be removed
    // (another user's) fails the creation instead of being written to.
    unlink_block(name_);
    unlink_block(lock_name_);
    int fd = open_block(name_, O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd < 0) {
        LOG_ERROR("create share memory %s error:%d", name_.c_str(), errno);
        log_holder(name_);
        return -1;
    }
    if (fchmod(fd, 0644) != 0 || ftruncate(fd, kShareMemParamSize) != 0) {
        LOG_ERROR("create share memory %s error:%d", name_.c_str(), errno);
        close(fd);
        unlink_block(name_);
        return -1;
    }
    void* data = map_shared(fd, kShareMemParamSize, PROT_READ | PROT_WRITE);
    if (!data) {
        LOG_ERROR("map share memory %s error:%d", name_.c_str(), errno);
        close(fd);
        unlink_block(name_);
        return -1;
    }
    int lock_fd = open_block(lock_name_, O_CREAT | O_EXCL | O_RDWR, 0600);
    void* lock = nullptr;
    if (lock_fd < 0 || fchmod(lock_fd, 0600) != 0 || ftruncate(lock_fd, kShareMemLockSize) != 0 ||
        !(lock = map_shared(lock_fd, kShareMemLockSize, PROT_READ | PROT_WRITE))) {
        LOG_ERROR("create share memory lock %s error:%d", lock_name_.c_str(), errno);
        if (lock_fd < 0)
            log_holder(lock_name_);
        if (lock_fd >= 0) {
            close(lock_fd);
            unlink_block(lock_name_);
        }
        munmap(data, kShareMemParamSize);
        close(fd);
        unlink_block(name_);
        return -1;
    }
    close(lock_fd);
    auto* m = static_cast<pthread_mutex_t*>(lock);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (r != 0) {
        LOG_ERROR("create share memory lock %s error:%d", lock_name_.c_str(), r);
        munmap(lock, kShareMemLockSize);
        unlink_block(lock_name_);
        munmap(data, kShareMemParamSize);
        close(fd);
        unlink_block(name_);
        return -1;
    }
    fd_ = fd;
    data_ = data;
    mutex_ = m;
    LOG_INFO("share memory %s with its lock %s", name_.c_str(), lock_name_.c_str());
    return 0;
}

int ShareMemParam::publish(const std::vector<std::uint8_t>& block) {
    if (block.size() != kShareMemParamSize)
        return -1;
    if (!data_ && create() != 0)
        return -1;
    int r = timed_lock(mutex_, lock_wait_ms_);
    if (r != 0) {
        LOG_ERROR("lock share memory %s error:%d", lock_name_.c_str(), r);
        return -1;
    }
    std::memcpy(data_, block.data(), kShareMemParamSize);
    pthread_mutex_unlock(mutex_);
    return 0;
}

namespace {

// A shared memory file of at least size bytes; false (errno EINVAL) for a
// shorter one.
bool large_enough(int fd, std::size_t size) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(size)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool pread_all(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EINVAL;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int read_share_mem(const char* name, const char* lock_name, int wait_ms,
                   std::uint8_t out[kShareMemParamSize]) {
    int fd = open_block(name, O_RDONLY);
    if (fd < 0)
        return -1;
    if (!large_enough(fd, kShareMemParamSize)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int lock_fd = open_block(lock_name, O_RDWR);
    if (lock_fd < 0 && errno == EACCES) {
        // Not the engine's user: two equal reads are a whole copy.
        std::vector<std::uint8_t> again(kShareMemParamSize);
        for (int tries = 0; tries < 5; ++tries) {
            if (!pread_all(fd, out, kShareMemParamSize) ||
                !pread_all(fd, again.data(), kShareMemParamSize))
                break;
            if (std::memcmp(out, again.data(), kShareMemParamSize) == 0) {
                close(fd);
                return 0;
            }
        }
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    void* lock = nullptr;
    if (lock_fd >= 0 && large_enough(lock_fd, kShareMemLockSize))
        lock = map_shared(lock_fd, kShareMemLockSize, PROT_READ | PROT_WRITE);
    int saved = errno;
    if (lock_fd >= 0)
        close(lock_fd);
    if (!lock) {
        close(fd);
        errno = saved;
        return -1;
    }
    auto* m = static_cast<pthread_mutex_t*>(lock);
    int r = timed_lock(m, wait_ms);
    bool copied = false;
    if (r == 0) {
        copied = pread_all(fd, out, kShareMemParamSize);
        saved = errno;
        pthread_mutex_unlock(m);
    }
    munmap(lock, kShareMemLockSize);
    close(fd);
    if (r != 0) {
        errno = r;
        return -1;
    }
    if (!copied) {
        errno = saved;
        return -1;
    }
    return 0;
}
