#include "tests/lab/vlab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vlab {
namespace {

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// argv[0] resolved through PATH (empty when not found).
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// Child side of a start: everything here is a plain system call (the parent
// may have threads).
[[noreturn]] void child_exec(int ns_fd, pid_t parent, const char* program, char* const* argv,
                             int out_fd, int err_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(126);
    if (setns(ns_fd, CLONE_NEWNET) != 0)
        _exit(126);
    // A private mount namespace whose /sys belongs to the network namespace.
    // /sys is replaced only once our mounts no longer propagate to the host's.
    // Where "/" is no mount point of its own (a chroot), a fresh sysfs is
    // stacked over /sys, once /sys itself no longer propagates.
    if (unshare(CLONE_NEWNS) == 0) {
        if (mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0) {
            if (umount2("/sys", MNT_DETACH) == 0)
                mount("sysfs", "/sys", "sysfs", 0, nullptr);
        } else if (mount(nullptr, "/sys", nullptr, MS_SLAVE | MS_REC, nullptr) == 0) {
            mount("sysfs", "/sys", "sysfs", 0, nullptr);
        }
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(program, argv, environ);
    _exit(127);
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string own_sys_unavailable() {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    bool root = false, sys = false;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, source, point;
        fields >> id >> parent >> device >> source >> point;
        root = root || point == "/";
        sys = sys || point == "/sys";
    }
    if (root || sys)
        return {};
    return "neither / nor /sys is a mount point here (a chroot?): the lab cannot give its "
           "namespaces a /sys of their own";
}

std::uint32_t ipv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return a.s_addr;
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// ---- Process ---------------------------------------------------------------

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

bool Process::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0)
        fds[n++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0)
        fds[n++] = pollfd{err_fd_, POLLIN, 0};
    if (n == 0)
        return false;
    int rc = poll(fds, n, timeout_ms);
    if (rc <= 0)
        return true;
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents)
            continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (fds[i].fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            close(fd);
            fd = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Process::read_line(std::string& line, int timeout_ms) {
    const std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        std::size_t end = out_.find('\n');
        if (end != std::string::npos) {
            line = out_.substr(0, end);
            out_.erase(0, end + 1);
            return true;
        }
        std::int64_t left = deadline - now_ms();
        if (left <= 0 || !pump(static_cast<int>(left)))
            return false;
    }
}

bool Process::reap(bool block) {
    if (reaped_)
        return true;
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_)
        return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool Process::wait(int timeout_ms) {
    const std::int64_t deadline = now_ms() + timeout_ms;
    while (!reap(false)) {
        std::int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        if (!pump(static_cast<int>(left < 20 ? left : 20)))
            usleep(5000);  // output closed; the program is still ending
    }
    return true;
}

RunResult Process::stop(int timeout_ms) {
    RunResult result;
    if (!reaped_) {
        kill(pid_, SIGTERM);
        if (!wait(timeout_ms)) {
            kill(pid_, SIGKILL);
            result.timed_out = true;
            reap(true);
        }
    }
    // The rest of the output; a descendant that keeps a pipe open is not waited for long.
    const std::int64_t deadline = now_ms() + 500;
    while (now_ms() < deadline && pump(50)) {
    }
    result.status = status_;
    result.out = std::move(out_);
    result.err = std::move(err_);
    out_.clear();
    err_.clear();
    return result;
}

// ---- Namespace -------------------------------------------------------------

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    int err = 0;
    std::thread maker([this, &err] {
        // Only this short-lived thread moves into the new namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            err = errno;
            return;
        }
        fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            err = errno;
    });
    maker.join();
    errno = err;
}

Namespace::~Namespace() {
    if (fd_ >= 0)
        close(fd_);
}

std::string Namespace::path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

void Namespace::enter() const {
    if (setns(fd_, CLONE_NEWNET) != 0) {
        // Running on in the host's namespace could touch the host's network.
        std::fprintf(stderr, "vlab: cannot enter namespace %s: %s\n", name_.c_str(),
                     std::strerror(errno));
        std::abort();
    }
}

std::unique_ptr<Process> Namespace::spawn(const std::vector<std::string>& argv) const {
    if (argv.empty() || fd_ < 0)
        return nullptr;
    std::string program = find_program(argv[0]);
    if (program.empty())
        return nullptr;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return nullptr;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return nullptr;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        child_exec(fd_, parent, program.c_str(), args.data(), out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return nullptr;
    }
    return std::make_unique<Process>(pid, out_pipe[0], err_pipe[0]);
}

RunResult Namespace::run(const std::vector<std::string>& argv, int timeout_ms) const {
    std::unique_ptr<Process> p = spawn(argv);
    if (!p) {
        RunResult failed;
        failed.err = "cannot start " + (argv.empty() ? std::string("(nothing)") : argv[0]);
        return failed;
    }
    if (p->wait(timeout_ms))
        return p->stop();
    RunResult r = p->stop(0);
    r.timed_out = true;
    return r;
}

bool Namespace::ip(const std::vector<std::string>& args, std::string* why) const {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    if (r.status == 0)
        return true;
    if (why) {
        *why = name_ + ": ip";
        for (const std::string& a : args)
            *why += " " + a;
        *why += ": " + (r.err.empty() ? "status " + std::to_string(r.status) : r.err);
    }
    return false;
}

// ---- Lab -------------------------------------------------------------------

std::unique_ptr<Lab> Lab::create(std::string* why) {
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    if (find_program("ip").empty()) {
        reason = "the \"ip\" program (iproute2) is not installed";
        return nullptr;
    }
    std::unique_ptr<Lab> lab(new Lab);
    lab->client_ = std::make_unique<Namespace>("client");
    if (!lab->client_->ok()) {
        reason = errno_text("cannot make a network namespace (needs root or CAP_SYS_ADMIN)");
        return nullptr;
    }
    lab->wan_ = std::make_unique<Namespace>("wan");
    if (!lab->wan_->ok()) {
        reason = errno_text("cannot make a network namespace (needs root or CAP_SYS_ADMIN)");
        return nullptr;
    }
    Namespace& c = *lab->client_;
    Namespace& w = *lab->wan_;
    const std::string client_net = std::string(kClientAddr) + "/24";
    const std::string gateway_net = std::string(kGatewayAddr) + "/24";
    // The peer end is created directly inside "wan": the link never exists
    // in the host's namespace.
    bool ok = c.ip({"link", "set", "lo", "up"}, &reason) &&
              w.ip({"link", "set", "lo", "up"}, &reason) &&
              c.ip({"link", "add", kClientLink, "type", "veth", "peer", "name", kWanLink, "netns",
                    w.path()},
                   &reason) &&
              c.ip({"addr", "add", client_net, "dev", kClientLink}, &reason) &&
              w.ip({"addr", "add", gateway_net, "dev", kWanLink}, &reason) &&
              c.ip({"link", "set", kClientLink, "up"}, &reason) &&
              w.ip({"link", "set", kWanLink, "up"}, &reason) &&
              c.ip({"route", "add", "default", "via", kGatewayAddr}, &reason);
    if (!ok)
        return nullptr;
    // "wan" is an end host, never a router.
    bool no_forwarding = w.in([] {
        int fd = open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool written = write(fd, "0\n", 2) == 2;
        close(fd);
        return written;
    });
    if (!no_forwarding) {
        reason = "cannot switch off forwarding in wan";
        return nullptr;
    }
    return lab;
}

bool Lab::add_wan_host(const std::string& address, std::string* why) {
    std::string reason;
    if (wan_->ip({"addr", "add", address + "/32", "dev", "lo"}, &reason))
        return true;
    if (reason.find("already assigned") != std::string::npos ||
        reason.find("File exists") != std::string::npos)
        return true;
    if (why)
        *why = reason;
    return false;
}

}  // namespace vlab
