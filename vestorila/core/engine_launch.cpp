#include "vestorila/core/engine_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "utilities/util/util_log.h"

namespace core {
namespace {

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

enum class FdTable { kHolds, kNotHeld, kUnreadable };

// Whether process `pid` holds socket `inode`, or whether its descriptor table
// cannot be read (a process that is not dumpable, or another user's).
FdTable fd_table_state(pid_t pid, std::uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return errno == EACCES || errno == EPERM ? FdTable::kUnreadable : FdTable::kNotHeld;
    closedir(dir);
    return plat::process_holds_socket(pid, inode) ? FdTable::kHolds : FdTable::kNotHeld;
}

// The real uid of a process from its status file (readable even where the
// process is not dumpable); -1 when unknown.
long process_real_uid(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!f)
        return -1;
    char line[256];
    long uid = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Uid:", 4) == 0) {
            uid = std::strtol(line + 4, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return uid;
}

// The first argument a process was started with (its command line stays
// readable where the program path does not).
std::string process_argv0(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
    if (!f)
        return {};
    std::string arg;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\0')
        arg.push_back(static_cast<char>(c));
    std::fclose(f);
    return arg;
}

// Whether process `pid` runs our engine file: its program path where that can
// be read; else (an engine with file capabilities is not dumpable, so its
// program path is hidden even from its own user) a process of this user
// started as `engine_path`, as the controller starts it.
bool runs_engine(pid_t pid, const std::string& engine_path) {
    const std::string exe = plat::process_exe_path(pid);
    if (!exe.empty())
        return exe == engine_path;
    return process_real_uid(pid) == static_cast<long>(getuid()) &&
           process_argv0(pid) == engine_path;
}

std::string group_name(gid_t gid) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(gid);
}

// Whether this process holds group `gid` (effective or supplementary).
bool in_process_groups(gid_t gid) {
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid)
            return true;
    }
    return false;
}

// Whether the system's account data makes `uid` a member of `gid`: the
// account's own group, or the group's member list names it. A process of a
// session begun before the user was added does not hold the group yet.
bool listed_in_group(uid_t uid, gid_t gid) {
    std::vector<char> buf(65536);
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &user) != 0 || user == nullptr)
        return false;
    if (user->pw_gid == gid)
        return true;
    const std::string name = user->pw_name != nullptr ? user->pw_name : "";
    std::vector<char> gbuf(65536);
    struct group gr {};
    struct group* found = nullptr;
    if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found) != 0 || found == nullptr)
        return false;
    for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
        if (name == *m)
            return true;
    }
    return false;
}

std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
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

uid_t engine_socket_uid(bool elevated) {
    return elevated ? 0 : geteuid();
}

bool find_peer_socket(const sockaddr_in& peer, const sockaddr_in& local,
                      plat::SocketIdentity* out) {
    const int found = plat::exact_socket(IPPROTO_TCP, peer, local, out);
    if (found >= 0)
        return found == 1;
    // The kernel does not answer single look-ups: search its table.
    return plat::find_socket(IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&peer),
                             reinterpret_cast<const sockaddr*>(&local), plat::kMatchExact,
                             out) == 0;
}

bool is_engine_socket(pid_t pid, uid_t uid, const plat::SocketIdentity& id) {
    if (pid <= 0 || id.uid != uid || !process_alive(pid))
        return false;
    switch (fd_table_state(pid, id.inode)) {
        case FdTable::kHolds:
            return true;
        case FdTable::kNotHeld:
            return false;
        case FdTable::kUnreadable:
            break;
    }
    const pid_t holder = plat::find_socket_owner(id.inode, id.uid, {});
    return holder == 0 || holder == pid;
}

bool is_engine_peer(pid_t pid, bool elevated, const sockaddr_in& peer, const sockaddr_in& local) {
    plat::SocketIdentity id;
    return pid > 0 && find_peer_socket(peer, local, &id) &&
           is_engine_socket(pid, engine_socket_uid(elevated), id);
}

std::string engine_access_problem(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), X_OK) == 0 || errno != EACCES)
        return {};
    const bool in_group = in_process_groups(st.st_gid);
    const std::string group = group_name(st.st_gid);
    if (!in_group && (st.st_mode & S_IXGRP) != 0 && (st.st_mode & S_IXOTH) == 0) {
        return "ove trin " + path + " may only be run by members of the group \"" + group +
               "\" and this user (" + user_name(getuid()) +
               ") is not one: an administrator adds it with \"sudo usermod -aG " + group + " " +
               user_name(getuid()) + "\", then the user logs in again";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "ove trin " + path + " cannot be run by this user (" + user_name(getuid()) +
           "): owner " + user_name(st.st_uid) + ", group " + group + ", mode " + mode;
}

AccFailure launch_failure(const std::string& path) {
    AccFailure f;
    f.user = user_name(getuid());
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            f.cause = AccFailureCause::kEngineMissing;
        return f;
    }
    f.group = group_name(st.st_gid);
    if (!S_ISREG(st.st_mode)) {
        f.cause = AccFailureCause::kEngineIncomplete;
        return f;
    }
    if (access(path.c_str(), X_OK) != 0) {
        if (errno != EACCES)
            return f;
        const bool for_group = (st.st_mode & S_IXGRP) != 0 && (st.st_mode & S_IXOTH) == 0;
        if (for_group && !in_process_groups(st.st_gid))
            f.cause = listed_in_group(getuid(), st.st_gid) ? AccFailureCause::kGroupNotActive
                                                           : AccFailureCause::kNotInGroup;
        else
            f.cause = AccFailureCause::kEngineIncomplete;
        return f;
    }
    // A user's engine runs by its file capabilities; without them only an
    // elevation prompt was left, and an installed engine never needs one.
    if (geteuid() != 0 && !engine_file_has_capabilities(path))
        f.cause = AccFailureCause::kEngineIncomplete;
    return f;
}

bool adapter_device_usable(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    close(fd);
    return ok;
}

AccFailureCause engine_start_failure(std::string_view engine_log, bool device_usable) {
    const bool adapter_failed =
        engine_log.find("Failed to create adapter error:") != std::string_view::npos ||
        engine_log.find("BTap_Init error!") != std::string_view::npos;
    if (adapter_failed && !device_usable)
        return AccFailureCause::kAdapterUnusable;
    if (engine_log.find("ServerPing error") != std::string_view::npos)
        return AccFailureCause::kLinesUnreachable;
    return AccFailureCause::kOther;
}

std::string engine_log_file() {
    const std::string base = plat::app_data_dir();
    return base.empty() || base.front() != '/' ? std::string() : base + "/log/ove_trin.log";
}

std::string acc_failure_text(const AccFailure& failure) {
    const std::string group = failure.group.empty() ? "vestorila" : failure.group;
    switch (failure.cause) {
        case AccFailureCause::kNotInGroup:
            return "加速失败：当前用户 " + failure.user + " 不在 " + group +
                   " 组中。请让管理员执行 sudo usermod -aG " + group + " " + failure.user +
                   "，然后重新登录。";
        case AccFailureCause::kGroupNotActive:
            return "加速失败：已加入 " + group + " 组，但需要重新登录后才能生效。";
        case AccFailureCause::kEngineMissing:
        case AccFailureCause::kEngineIncomplete:
            return "加速失败：加速引擎缺失或权限不完整，请重新安装。";
        case AccFailureCause::kAdapterUnusable:
            return "加速失败：虚拟网卡设备 /dev/net/tun 不可用，请联系管理员。";
        case AccFailureCause::kLinesUnreachable:
            return "加速失败：无法连接加速服务器，请检查网络后重新尝试。";
        case AccFailureCause::kOther:
            break;
    }
    return {};
}

int end_engine_processes(const std::string& engine_path, std::vector<EndingChild>* still_ending) {
    int ended = 0;
    const pid_t self = getpid();
    for (const auto& p : plat::list_processes()) {
        if (p.pid == self || !runs_engine(p.pid, engine_path))
            continue;
        // Pin the process, then look again: the pidfd names the process that
        // was checked, never a later one that took over the pid.
        const int pidfd = plat::open_pidfd(p.pid);
        if (pidfd < 0)
            continue;  // ended meanwhile
        int rc = -1;
        int err = ESRCH;
        if (runs_engine(p.pid, engine_path)) {
            rc = plat::pidfd_signal(pidfd, SIGKILL);
            err = errno;
        }
        if (rc != 0) {
            close(pidfd);
            if (err != ESRCH)
                LOG_ERROR("end ove trin pid %d error:%d", static_cast<int>(p.pid), err);
            continue;
        }
        ++ended;
        // -1 at once when not our child.
        if (plat::wait_child(p.pid, 2000, nullptr) == 0 && still_ending) {
            still_ending->push_back({p.pid, pidfd});
            continue;
        }
        close(pidfd);
    }
    return ended;
}

}  // namespace core
