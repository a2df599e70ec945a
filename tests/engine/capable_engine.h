// What the engine cases run by a group member need: the group "vestorila", a
// throw-away id outside the machine's users, a copy of a program made as the
// installation makes it (owner, group, mode, file capabilities), and a local
// user squatting on what the acceleration claim is or was.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/acceleration_claim.h"
#include "platform/process.h"

namespace capable_engine {

// The group "vestorila", made when missing; (gid_t)-1 when it cannot be.
inline gid_t accelerating_group() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (const group* g = getgrnam("vestorila"))
            return g->gr_gid;
        pid_t pid = 0;
        if (plat::spawn_process({"/usr/sbin/groupadd", "--system", "-f", "vestorila"}, &pid) == 0)
            plat::wait_child(pid, 10000, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return static_cast<gid_t>(-1);
}

// An id from `from` on that is neither a user nor a group of the machine; 0
// when none is free.
inline uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    return 0;
}

// "setcap cap_net_admin,cap_net_raw+ep" as the file attribute.
inline std::string cap_net_admin_raw_blob() {
    const std::uint32_t words[5] = {0x02000001u, (1u << 12) | (1u << 13), 0, 0, 0};
    std::string b;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
    return b;
}

inline bool copy_as(const std::string& from, const std::string& to, uid_t owner, gid_t group,
                    mode_t mode) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && chown(to.c_str(), owner, group) == 0 && chmod(to.c_str(), mode) == 0;
}

// Gives the file the engine's two capabilities: 0, or the errno of the
// failure (ENOTSUP/EOPNOTSUPP: the file system holds no capabilities).
inline int give_capabilities(const std::string& path) {
    const std::string caps = cap_net_admin_raw_blob();
    return setxattr(path.c_str(), "security.capability", caps.data(), caps.size(), 0) == 0 ? 0
                                                                                           : errno;
}

// How a local user squats on the claim.
enum class Squat {
    kPlain,           // binds the name and listens, without any capability
    kOwnUserNs,       // the same from a user namespace of its own ("unshare -Ur")
    kFullQueueOwnNs,  // and keeps its listen queue full, so nobody can ask it
};

// Run in a forked child (in the network namespace to squat in): becomes the
// throw-away user `uid` and squats. What it reports once it is in place: the
// name bound ('b'), its effective set has CAP_NET_ADMIN ('c'), its queue is
// full ('q'), making the claim link was refused ('r'); '!' for a failed step.
inline std::string squat(uid_t uid, Squat how) {
    std::string report;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return "!";
    if (how != Squat::kPlain) {
        if (unshare(CLONE_NEWUSER) != 0)
            return "!";
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << uid << " 1";
    }
    // The name the claim was: the abstract local socket of the namespace.
    constexpr char kOldName[] = "vestorila/ove_trin/acceleration";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, kOldName, sizeof kOldName - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kOldName);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int backlog = how == Squat::kFullQueueOwnNs ? 0 : 16;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, backlog) != 0)
        return "!";
    report += 'b';
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1 << 12)))
            report += 'c';
    if (how == Squat::kFullQueueOwnNs) {
        for (int i = 0; i < 64; ++i) {
            const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
                if (errno == EAGAIN)
                    report += 'q';
                break;
            }
        }
    }
    // The claim link itself.
    const int tun = open("/dev/net/tun", O_RDWR);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, engine::kAccelerationClaimLink,
                sizeof engine::kAccelerationClaimLink);
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0)
        report += 'r';
    return report;
}

// A squatter in a forked child, kept in place until the object goes (then
// ended and reaped, whatever failed meanwhile: processes forked or started
// meanwhile hold copies of its pipe). `in` runs a function in the network
// namespace to squat in and gives back its result.
class Squatter {
public:
    template <typename In>
    Squatter(In&& in, uid_t uid, Squat how) {
        int ready[2];
        int end[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(end, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = in([&] {
            const pid_t pid = fork();
            if (pid != 0)
                return pid;
            close(ready[0]);
            close(end[1]);
            const std::string report = squat(uid, how);
            (void)!write(ready[1], report.data(), report.size());
            close(ready[1]);
            char ch;
            (void)!read(end[0], &ch, 1);
            _exit(0);
        });
        close(ready[1]);
        close(end[0]);
        end_ = end[1];
        if (pid_ > 0) {
            char buffer[16];
            for (ssize_t n; (n = read(ready[0], buffer, sizeof buffer)) > 0;)
                report_.append(buffer, static_cast<std::size_t>(n));
        }
        close(ready[0]);
    }
    ~Squatter() {
        if (end_ >= 0)
            close(end_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    pid_t pid() const { return pid_; }
    // What the squatter reported once in place (see squat()).
    const std::string& report() const { return report_; }

private:
    pid_t pid_ = -1;
    int end_ = -1;
    std::string report_;
};

}  // namespace capable_engine
