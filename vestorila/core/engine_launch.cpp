#include "vestorila/core/engine_launch.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/owner_lookup.h"
#include "platform/process.h"
#include "utilities/util/util_log.h"

namespace core {
namespace {

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool engine_file_has_capabilities(const std::string& path) {
    unsigned char buf[64];
    const ssize_t n = getxattr(path.c_str(), "security.capability", buf, sizeof(buf));
    if (n < 8)
        return false;
    const std::uint32_t magic = le32(buf);
    const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
    if (revision == VFS_CAP_REVISION_3) {
        // A capability set for another user namespace does not apply here.
        if (n < static_cast<ssize_t>(XATTR_CAPS_SZ_3) || le32(buf + XATTR_CAPS_SZ_2) != 0)
            return false;
    } else if (revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_1) {
        return false;
    }
    if (!(magic & VFS_CAP_FLAGS_EFFECTIVE))
        return false;
    const std::uint32_t permitted = le32(buf + 4);
    const std::uint32_t wanted = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
    return (permitted & wanted) == wanted;
}

bool process_alive(pid_t pid) {
    if (pid <= 0)
        return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == 0;  // our child: still running unless it has a status
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool is_engine_peer(pid_t pid, bool elevated, const sockaddr_in& peer, const sockaddr_in& local) {
    if (pid <= 0)
        return false;
    plat::SocketIdentity id;
    if (plat::find_socket(IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&peer),
                          reinterpret_cast<const sockaddr*>(&local), plat::kMatchExact, &id) != 0)
        return false;
    if (elevated)
        return id.uid == 0 && process_alive(pid);
    return plat::process_holds_socket(pid, id.inode);
}

int end_engine_processes(const std::string& engine_path) {
    int ended = 0;
    const pid_t self = getpid();
    for (const auto& p : plat::list_processes()) {
        if (p.pid == self || plat::process_exe_path(p.pid) != engine_path)
            continue;
        // Pin the process, then look again: the pidfd names the process that
        // was checked, never a later one that took over the pid.
        const int pidfd = plat::open_pidfd(p.pid);
        if (pidfd < 0)
            continue;  // ended meanwhile
        int rc = -1;
        int err = ESRCH;
        if (plat::process_exe_path(p.pid) == engine_path) {
            rc = plat::pidfd_signal(pidfd, SIGKILL);
            err = errno;
        }
        close(pidfd);
        if (rc != 0) {
            if (err != ESRCH)
                LOG_ERROR("end ove trin pid %d error:%d", static_cast<int>(p.pid), err);
            continue;
        }
        ++ended;
        plat::wait_child(p.pid, 2000, nullptr);  // -1 at once when not our child
    }
    return ended;
}

}  // namespace core
