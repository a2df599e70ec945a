/*
 * Starts the engine program as a child inside a network namespace the whole test process enters
 * before main, with HOME and XDG_DATA_HOME pointed at a throw-away folder, and talks to it over
 * loopback TCP in frames that carry a length first. EngineRun either spawns with given arguments,
 * or first listens on a loopback port the kernel picks and hands that port to the engine as its
 * only argument. With a listener, accept_channel must succeed before any frame call, since those
 * calls use channel_. The engine's stdout is collected from a non-blocking pipe, its log is read
 * from the home folder, and reaped_ keeps every wait and kill from touching a child that was
 * already reaped.
 */
#include "tests/engine/engine_harness.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace enginetest {
namespace {

// Monotonic, so deadlines are not moved by changes to the wall clock.
std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Enters a new network namespace and brings its loopback up. Runs before
// main, while the process has one thread.
std::string enter_namespace() {
    // The new namespace's loopback starts down, so it is brought up below; the result is an error
    // text, empty on success.
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string err;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        err = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            err = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    close(s);
    return err;
}

// A namespace-scope initializer, so it runs before main while the process has one thread, and the
// outcome is kept for namespace_error.
const std::string g_namespace_error = enter_namespace();

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        // After EINTR the full timeout starts over; a timeout or an error gives false.
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

const std::string& namespace_error() {
    return g_namespace_error;
}

TempDir::TempDir() {
    path = test_tmp::make_folder("ove-trin-test");
}

TempDir::~TempDir() {
    // Takes an error_code so that a failed removal in a destructor does not throw.
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

std::string EngineRun::port_argument(std::uint16_t port) {
    const std::uint16_t net = htons(port);
    unsigned char b[2];
    std::memcpy(b, &net, 2);
    // Sends the port's bytes in network order read as little-endian, which swaps them on any host:
    // 7000 (0x1B58) gives bytes 1B 58, so the argument is 0x581B, "22555".
    return std::to_string(static_cast<unsigned>(b[0]) | (static_cast<unsigned>(b[1]) << 8));
}

EngineRun::EngineRun(const TempDir& home, const std::vector<std::string>& args) : home_(home.path) {
    spawn(args);
}

EngineRun::EngineRun(const TempDir& home) : home_(home.path) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero, so the kernel chooses the port, and getsockname reads it back.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    spawn({port_argument(ntohs(a.sin_port))});
}

void EngineRun::spawn(const std::vector<std::string>& args) {
    // Made first because the engine writes its log into this folder.
    std::filesystem::create_directories(home_ + "/data/ves_tor_ila/log");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    out_pipe_ = fds[0];
    // Non-blocking, so stdout_text stops once the pipe is drained instead of waiting for more
    // output.
    fcntl(out_pipe_, F_SETFL, O_NONBLOCK);

    std::vector<std::string> argv_s = {OVE_TRIN_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        // Drops the caller's copies of these four variables so the values appended below are the
        // only ones the engine sees.
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 &&
            std::strncmp(*e, "VESTORILA_RESOLV_CONF=", 22) != 0 &&
            std::strncmp(*e, "VESTORILA_LD_PRELOAD_FILE=", 26) != 0)
            env_s.push_back(*e);
    }
    env_s.push_back("HOME=" + home_);
    env_s.push_back("XDG_DATA_HOME=" + home_ + "/data");
    // The engine's resolver file is the test's own, never the machine's.
    env_s.push_back("VESTORILA_RESOLV_CONF=" + home_ + "/resolv.conf");
    // The adapter modes take the provider out of the preload list first: the
    // list is the test's own, never the machine's.
    env_s.push_back("VESTORILA_LD_PRELOAD_FILE=" + home_ + "/ld.so.preload");
    std::vector<char*> envp;
    for (auto& s : env_s)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // Empty mask and default handling for every signal, so a signal the test runner blocks or
    // ignores is not inherited by the engine.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end is closed so the read end reaches end of file once the engine and its
    // children close theirs.
    close(fds[1]);
}

EngineRun::~EngineRun() {
    // Kills and reaps only a child that is still unreaped; pid_ is -1 when the spawn failed.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    close_channel();
    if (listener_ >= 0)
        close(listener_);
    if (out_pipe_ >= 0)
        close(out_pipe_);
}

bool EngineRun::accept_channel(int timeout_ms) {
    // Fails at once when the run was built with explicit arguments, since then there is no
    // listener.
    if (listener_ < 0 || !wait_readable(listener_, timeout_ms))
        return false;
    channel_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return channel_ >= 0;
}

bool EngineRun::send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test.
        ssize_t n = send(channel_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string EngineRun::frame(const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    std::string out;
    // The length goes first as four little-endian bytes: "abc" becomes 03 00 00 00 'a' 'b' 'c'.
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 24) & 0xff);
    return out + text;
}

bool EngineRun::send_frame(const std::string& text) {
    return send_raw(frame(text));
}

std::optional<std::string> EngineRun::read_frame(int timeout_ms) {
    // The header and the body share one deadline, so a slow body cannot stretch the total wait
    // past timeout_ms.
    const std::int64_t deadline = mono_ms() + timeout_ms;
    auto read_exact = [&](char* buf, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const std::int64_t left = deadline - mono_ms();
            if (left <= 0 || !wait_readable(channel_, static_cast<int>(left)))
                return false;
            ssize_t n = recv(channel_, buf + got, size - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    unsigned char h[4];
    if (!read_exact(reinterpret_cast<char*>(h), 4))
        return std::nullopt;
    const std::uint32_t n =
        h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
    std::string text(n, '\0');
    if (!read_exact(text.data(), n))
        return std::nullopt;
    return text;
}

bool EngineRun::channel_closed(int timeout_ms) {
    char c;
    if (!wait_readable(channel_, timeout_ms))
        return false;
    ssize_t n = recv(channel_, &c, 1, 0);
    // A byte that does arrive is consumed and gives false; only end of stream or a reset counts as
    // closed.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void EngineRun::close_channel() {
    if (channel_ >= 0) {
        close(channel_);
        channel_ = -1;
    }
}

std::optional<int> EngineRun::wait_exit(int timeout_ms) {
    const std::int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Returns the raw wait status for the caller's WIFEXITED and WEXITSTATUS checks; after
            // this, running and the destructor leave the child alone.
            return status;
        }
        // A waitpid error, such as a child reaped elsewhere, ends the wait at once.
        if (r < 0 || mono_ms() >= deadline)
            return std::nullopt;
        usleep(10000);
    }
}

bool EngineRun::running() {
    if (reaped_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    // 0 means the child still runs; an error also gives false.
    return r == 0;
}

void EngineRun::kill_signal(int sig) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

std::string EngineRun::stdout_text() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_pipe_, buf, sizeof buf);
        if (n <= 0)
            break;
        // Kept in out_, so every call returns all output read so far, not only the new part.
        out_.append(buf, static_cast<std::size_t>(n));
    }
    return out_;
}

std::string EngineRun::log_text() const {
    std::ifstream in(home_ + "/data/ves_tor_ila/log/ove_trin.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool log_contains(const EngineRun& run, const std::string& text, int timeout_ms) {
    const std::int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        // Re-reads the whole log every 20 ms and checks it at least once, even with a timeout of
        // zero.
        if (run.log_text().find(text) != std::string::npos)
            return true;
        if (mono_ms() >= deadline)
            return false;
        usleep(20000);
    }
}

}  // namespace enginetest
