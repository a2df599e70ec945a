#include "vestorila/ui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uikit/ui_window.h"
#include "utilities/util/util_log.h"

namespace {

constexpr char kRaise[] = "raise\n";

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string SingleInstance::default_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return runtime;
    std::string dir = "/tmp/vestorila-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    struct stat st {};
    // Our own private folder only: not a link, not another user's.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 0077) != 0) {
        LOG_ERROR("%s is not a private folder of this user", dir.c_str());
        return std::string();
    }
    return dir;
}

SingleInstance::SingleInstance(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(socket_path().c_str());
    }
    if (stop_fd_ >= 0)
        close(stop_fd_);
    if (lock_fd_ >= 0)
        close(lock_fd_);  // releases the lock
}

SingleInstance::Result SingleInstance::acquire(std::function<void()> on_raise) {
    if (dir_.empty()) {
        LOG_ERROR("no folder for the single-instance lock");
        return Result::kError;
    }
    lock_fd_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        LOG_ERROR("open %s failed: %s", lock_path().c_str(), std::strerror(errno));
        return Result::kError;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lock_fd_);
        lock_fd_ = -1;
        if (err != EWOULDBLOCK) {
            LOG_ERROR("flock %s failed: %s", lock_path().c_str(), std::strerror(err));
            return Result::kError;
        }
        if (!ask_first())
            LOG_INFO("the running instance did not take the request to come forward");
        return Result::kOther;
    }

    // We hold the lock: a socket left by a crashed instance is stale.
    sockaddr_un addr{};
    if (!fill_address(socket_path(), addr)) {
        LOG_ERROR("socket path too long: %s", socket_path().c_str());
        return Result::kFirst;
    }
    unlink(socket_path().c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 4) != 0) {
        LOG_ERROR("single-instance socket %s: %s", socket_path().c_str(), std::strerror(errno));
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        return Result::kFirst;
    }
    chmod(socket_path().c_str(), 0600);
    on_raise_ = std::move(on_raise);
    thread_ = std::thread([this] { listen_loop(); });
    return Result::kFirst;
}

bool SingleInstance::ask_first() {
    sockaddr_un addr{};
    if (!fill_address(socket_path(), addr))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(sizeof kRaise - 1);
    close(fd);
    return ok;
}

void SingleInstance::listen_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Only a start by this same user may raise the window.
        ucred cred{};
        socklen_t len = sizeof cred;
        bool same_user =
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
        char buf[16] = {};
        ssize_t n = 0;
        if (same_user) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) > 0)
                n = recv(fd, buf, sizeof buf - 1, 0);
        }
        close(fd);
        if (!same_user) {
            LOG_ERROR("single-instance request from another user ignored");
            continue;
        }
        if (n == static_cast<ssize_t>(sizeof kRaise - 1) &&
            std::memcmp(buf, kRaise, sizeof kRaise - 1) == 0 && on_raise_)
            on_raise_();
    }
}

bool raise_instance_window() {
    for (uikit::WindowHandle h : uikit::CWindowWnd::FindWindowsByClass("MainWnd")) {
        uikit::CWindowWnd* w = uikit::CWindowWnd::FromHandle(h);
        if (w == nullptr || w->GetProp(single_instance_name) != kSingleInstanceProp)
            continue;
        w->ShowWindow(true, true);
        w->SetForeground();
        LOG_INFO("another start: main window brought forward");
        return true;
    }
    return false;
}
