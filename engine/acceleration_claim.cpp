#include "engine/acceleration_claim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/netlink.h"
#include "utilities/util/util_log.h"

namespace engine {
namespace {

// The claim's name in the namespace's abstract socket space.
constexpr char kName[] = "vestorila/ove_trin/acceleration";
constexpr int kPollMs = 100;

std::mutex g_mutex;
int g_fd = -1;     // the bound socket while this process holds the claim
std::string g_ns;  // the network namespace it was taken in

socklen_t claim_address(sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, kName, sizeof kName - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
}

// The claim's socket, bound and listening (so that a refused engine can ask
// who holds it); -1 with errno (EADDRINUSE: another process holds it).
int bind_claim() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a;
    const socklen_t len = claim_address(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The caller holds g_mutex.
bool held_here(const std::string& ns) {
    return g_fd >= 0 && g_ns == ns;
}

// The caller holds g_mutex. A claim of another namespace (a test that moved
// on to a new one) is given up.
void drop_stale(const std::string& ns) {
    if (g_fd >= 0 && g_ns != ns) {
        close(g_fd);
        g_fd = -1;
        g_ns.clear();
    }
}

// Whether the name's holder may be an engine. Only a process with the
// network capability can change routes, rules or adapters, and every engine
// that accelerates has it; any local process can bind the name, though. A
// holder that does not listen (every engine does), or whose effective set
// lacks CAP_NET_ADMIN, is no engine: it must not keep the engines of the
// namespace from starting or from cleaning up. Where the holder cannot be
// told (its queue full, its status unreadable), it counts as an engine.
bool holder_may_accelerate() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    sockaddr_un a;
    const socklen_t len = claim_address(a);
    bool engine = true;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0) {
            std::ifstream status("/proc/" + std::to_string(cred.pid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("CapEff:", 0) == 0) {
                    constexpr unsigned long long kNetAdmin = 1ULL << 12;
                    engine = (std::stoull(line.substr(7), nullptr, 16) & kNetAdmin) != 0;
                    break;
                }
            }
        }
    } else if (errno == ECONNREFUSED) {
        engine = false;
    }
    close(fd);
    return engine;
}

// Logs that the name is held by a process that is no engine.
void log_squatter(const char* what) {
    std::string who = acceleration_holder();
    LOG_WARN(
        "the acceleration claim is held by %s, which lacks the network capability and so "
        "accelerates nothing: %s goes on without the claim",
        who.empty() ? "another process" : who.c_str(), what);
}

}  // namespace

std::string acceleration_holder() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "another process";
    sockaddr_un a;
    const socklen_t len = claim_address(a);
    std::string who;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid > 0)
            who = "process " + std::to_string(cred.pid) + " of user " + std::to_string(cred.uid);
        else
            who = "another process";
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        who = "another process";  // there, but its queue is full
    }
    close(fd);
    return who;
}

int claim_acceleration(int wait_ms) {
    const std::string ns = plat::net_namespace_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            drop_stale(ns);
            if (held_here(ns))
                return 0;
            const int fd = bind_claim();
            if (fd >= 0) {
                g_fd = fd;
                g_ns = ns;
                return 0;
            }
            if (errno != EADDRINUSE) {
                LOG_ERROR("acceleration claim cannot be taken:%d; this start is refused", errno);
                return -1;
            }
            if (!holder_may_accelerate()) {
                log_squatter("this start");
                return 0;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    std::string who = acceleration_holder();
    if (who.empty())
        who = "another process";
    LOG_ERROR(
        "another acceleration runs in this network namespace (%s): this start is refused, "
        "that acceleration goes on",
        who.c_str());
    return -1;
}

void release_acceleration() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    g_ns.clear();
}

bool unless_another_accelerates(const char* what, const std::function<void()>& undo) {
    const std::string ns = plat::net_namespace_id();
    std::lock_guard<std::mutex> lock(g_mutex);
    drop_stale(ns);
    if (held_here(ns)) {
        undo();
        return true;
    }
    const int fd = bind_claim();
    if (fd < 0 && errno == EADDRINUSE && !holder_may_accelerate()) {
        log_squatter(what);
        undo();
        return true;
    }
    if (fd < 0) {
        if (errno == EADDRINUSE) {
            std::string who = acceleration_holder();
            LOG_INFO(
                "%s skipped: another acceleration runs in this network namespace (%s); its "
                "routes, rules and settings stay",
                what, who.empty() ? "another process" : who.c_str());
        } else {
            LOG_ERROR("%s skipped: the acceleration claim cannot be taken:%d", what, errno);
        }
        return false;
    }
    undo();
    close(fd);
    return true;
}

}  // namespace engine
