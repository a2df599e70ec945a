// A local user who tries to attach to an adapter of the engine by its name
// (open /dev/net/tun, TUNSETIFF), as anyone may try: once, or again and again
// every millisecond until told to end. Attached, it holds the link and reads
// whatever the link gives it, and tries again once the link is taken from it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tun_attacher {

// What the attacher did, reported when it ends.
struct Report {
    int attempts = 0;
    int attached = 0;       // attempts that succeeded
    int last_error = 0;     // errno of the last attempt that failed
    int packets = 0;        // packets it read while attached
    bool complete = false;  // the report arrived
};

// Run in a forked child in the network namespace to attach in. Gives itself
// a /dev/net/tun open to every user where the machine's is not (a node of its
// own in a mount namespace of its own, as a desktop's udev makes it: 0666),
// becomes the throw-away user `uid` (no groups, no capabilities) and tries.
// Writes "ready" once its first attempt is made, and its report once `end`
// closes. Exit 0; 2 and up when a step of the set-up failed.
inline int attach_as(uid_t uid, const std::string& name, bool again, int ready, int end) {
    struct stat tun {};
    if (stat("/dev/net/tun", &tun) != 0)
        return 2;
    if ((tun.st_mode & 0666) != 0666 &&
        (unshare(CLONE_NEWNS) != 0 ||
         (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
          mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ||
         mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
         mknod("/dev/net/tun", S_IFCHR | 0666, tun.st_rdev) != 0 ||
         chmod("/dev/net/tun", 0666) != 0))
        return 3;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return 4;
    Report r;
    int held = -1;
    bool try_now = true;
    bool said_ready = false;
    char packet[4096];
    for (;;) {
        if (held < 0 && try_now) {
            try_now = again;
            ++r.attempts;
            const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
            if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0) {
                ++r.attached;
                held = fd;
            } else {
                r.last_error = errno;
                if (fd >= 0)
                    close(fd);
            }
        }
        if (!said_ready) {
            said_ready = true;
            (void)!write(ready, "ready\n", 6);
        }
        // Whatever the link gives while held; a link removed from under the
        // descriptor gives an error, and the attacher tries again.
        pollfd p[2] = {{end, POLLIN, 0}, {held, POLLIN, 0}};
        const int n = poll(p, held >= 0 ? 2 : 1, held >= 0 ? 50 : (try_now ? 1 : 1000));
        if (n > 0 && p[0].revents)
            break;
        if (held >= 0 && n > 0 && p[1].revents) {
            if (read(held, packet, sizeof packet) > 0) {
                ++r.packets;
            } else if (errno != EAGAIN) {
                close(held);
                held = -1;
                try_now = again;
            }
        }
    }
    char text[128];
    const int length = std::snprintf(text, sizeof text, "%d %d %d %d\n", r.attempts, r.attached,
                                     r.last_error, r.packets);
    (void)!write(ready, text, static_cast<std::size_t>(length));
    return 0;
}

// The attacher in a forked child, from its construction until finish() (or
// the object's end). `in` runs a function in the network namespace to attach
// in and gives back its result.
class Attacher {
public:
    template <typename In>
    Attacher(In&& in, uid_t uid, const std::string& name, bool again) {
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
            _exit(attach_as(uid, name, again, ready[1], end[0]));
        });
        close(ready[1]);
        close(end[0]);
        end_ = end[1];
        from_ = ready[0];
        if (pid_ > 0)
            ready_ = read_line() == "ready";
    }
    ~Attacher() { finish(); }
    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;

    // Its first attempt is made.
    bool ready() const { return ready_; }

    // Ends it and gives its report.
    Report finish() {
        if (end_ >= 0) {
            close(end_);
            end_ = -1;
            std::sscanf(read_line().c_str(), "%d %d %d %d", &report_.attempts, &report_.attached,
                        &report_.last_error, &report_.packets);
            report_.complete = report_.attempts > 0;
        }
        if (pid_ > 0) {
            int status = 0;
            // Bounded: a child that does not answer is ended.
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                usleep(50000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
        return report_;
    }

private:
    // One line from the child, waited for up to 30 s.
    std::string read_line() {
        std::string line;
        for (char c = 0; line.size() < 200;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1 || read(from_, &c, 1) != 1 || c == '\n')
                break;
            line.push_back(c);
        }
        return line;
    }

    pid_t pid_ = -1;
    int end_ = -1;
    int from_ = -1;
    bool ready_ = false;
    Report report_;
};

}  // namespace tun_attacher
