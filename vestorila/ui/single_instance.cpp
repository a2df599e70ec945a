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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/folders.h"
#include "uikit/ui_window.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/ui/start_wnd.h"

namespace {

// The request: "raise" and the asker's session, one line. A bare "raise"
// (a start of an older version) counts as the same session.
constexpr char kRaise[] = "raise";
constexpr std::size_t kRequestMax = 512;
// How long a second start waits for the first's answer (its interface
// thread may be busy on a loaded machine).
constexpr int kAnswerWaitMs = 10000;

// The socket's address. A path too long for an address (a deep home) is
// reached through a descriptor of its folder, "/proc/self/fd/N/NAME", which
// folder_fd keeps open until the caller's bind or connect is done (the
// caller closes it); so both starts always find the socket beside the lock.
bool fill_address(const std::string& path, sockaddr_un& addr, int& folder_fd) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    folder_fd = -1;
    std::string usable = path;
    if (usable.size() >= sizeof addr.sun_path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        folder_fd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0)
            return false;
        usable = "/proc/self/fd/" + std::to_string(folder_fd) + path.substr(slash);
        if (usable.size() >= sizeof addr.sun_path) {
            close(folder_fd);
            folder_fd = -1;
            return false;
        }
    }
    std::memcpy(addr.sun_path, usable.c_str(), usable.size() + 1);
    return true;
}

// Whether folder, or where it is missing its nearest existing parent, cannot
// be written by this process for a reason of the folder itself: a read-only
// mount, or no write permission. A file in a folder's place is no such
// reason (that is damage, said as such).
bool folder_read_only(std::string folder, std::string* why) {
    while (!folder.empty()) {
        struct stat st {};
        if (stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0)
                return false;
            const int err = errno;
            if (err != EROFS && err != EACCES && err != EPERM)
                return false;
            *why = folder + ": " + std::strerror(err);
            return true;
        }
        if (errno != ENOENT)
            return false;
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            return false;
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    return false;
}

}  // namespace

std::string SingleInstance::display_session(const char* display) {
    if (display == nullptr)
        return std::string();
    std::string d = display;
    // "host:display.screen": the screen is part of the same session.
    const std::size_t colon = d.rfind(':');
    const std::size_t dot = d.rfind('.');
    if (colon != std::string::npos && dot != std::string::npos && dot > colon)
        d.erase(dot);
    return d;
}

std::string SingleInstance::default_dir() {
    const std::string dir = plat::app_data_dir();
    return dir.empty() || dir[0] != '/' ? std::string() : dir;
}

std::string SingleInstance::runtime_dir() {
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
    : dir_(std::move(dir)),
      name_(std::move(name)),
      session_(display_session(std::getenv("DISPLAY"))) {
    place_socket();
}

void SingleInstance::place_socket() {
    // The socket beside the lock, so that every start that meets the lock
    // finds it, whatever its session or runtime folder.
    socket_path_ = dir_ + "/" + name_ + ".sock";
}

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

SingleInstance::Result SingleInstance::acquire(std::function<void(Reply)> on_raise) {
    if (dir_.empty()) {
        error_ = "no data folder for the single-instance lock (HOME or XDG_DATA_HOME)";
        return Result::kError;
    }
    on_raise_ = std::move(on_raise);
    const bool made = util::create_dir_recursive(dir_);
    if (made)
        lock_fd_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!made || lock_fd_ < 0) {
        const int err = errno;
        // A data folder nobody may write (a home mounted read-only, a kiosk
        // session): the runtime folder's lock serves, one per session.
        std::string why;
        if (folder_read_only(dir_, &why)) {
            const std::string runtime = runtime_dir();
            if (!runtime.empty() && runtime != dir_) {
                read_only_home_ = true;
                read_only_reason_ = why;
                dir_ = runtime;
                place_socket();
                return lock_or_ask();
            }
        }
        error_ = made ? "the lock " + lock_path() + " cannot be opened: " + std::strerror(err)
                      : "the folder " + dir_ + " cannot be made";
        return Result::kError;
    }
    return lock_or_ask();
}

SingleInstance::Result SingleInstance::lock_or_ask() {
    if (lock_fd_ < 0)
        lock_fd_ = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        error_ = "the lock " + lock_path() + " cannot be opened: " + std::strerror(errno);
        return Result::kError;
    }
    struct stat st {};
    if (fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = "the lock " + lock_path() + " is not a plain file";
        close(lock_fd_);
        lock_fd_ = -1;
        return Result::kError;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lock_fd_);
        lock_fd_ = -1;
        if (err != EWOULDBLOCK) {
            error_ = "the lock " + lock_path() + " cannot be taken: " + std::strerror(err);
            return Result::kError;
        }
        return ask_first();
    }

    // We hold the lock: a socket left by a crashed instance is stale.
    sockaddr_un addr{};
    int folder_fd = -1;
    if (!fill_address(socket_path(), addr, folder_fd)) {
        LOG_ERROR("no usable path for the single-instance socket: %s", socket_path().c_str());
        return Result::kFirst;
    }
    unlink(socket_path().c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    const bool bound = listen_fd_ >= 0 && stop_fd_ >= 0 &&
                       bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int bind_error = errno;
    if (folder_fd >= 0)
        close(folder_fd);
    errno = bind_error;
    if (!bound || listen(listen_fd_, 4) != 0) {
        LOG_ERROR("single-instance socket %s: %s", socket_path().c_str(), std::strerror(errno));
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
        return Result::kFirst;
    }
    chmod(socket_path().c_str(), 0600);
    thread_ = std::thread([this] { listen_loop(); });
    return Result::kFirst;
}

SingleInstance::Result SingleInstance::ask_first() {
    sockaddr_un addr{};
    int folder_fd = -1;
    if (!fill_address(socket_path(), addr, folder_fd))
        return Result::kOtherNoWindow;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (folder_fd >= 0)
        close(folder_fd);
    if (fd < 0)
        return Result::kOtherNoWindow;
    const std::string request = std::string(kRaise) + " " + session_ + "\n";
    char answer = 0;
    if (request.size() <= kRequestMax && connected &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kAnswerWaitMs) <= 0 || recv(fd, &answer, 1, 0) != 1)
            answer = 0;
    }
    close(fd);
    if (answer == '1')
        return Result::kOther;
    if (answer == '2')
        return Result::kOtherSession;
    return Result::kOtherNoWindow;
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
        if (!same_user) {
            close(fd);
            LOG_ERROR("single-instance request from another user ignored");
            continue;
        }
        // One line within a second.
        std::string line;
        bool whole = false;
        for (pollfd p{fd, POLLIN, 0};
             !whole && line.size() <= kRequestMax && poll(&p, 1, 1000) > 0;) {
            char buf[128];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
            whole = line.find('\n') != std::string::npos;
        }
        const std::size_t word = sizeof kRaise - 1;
        if (!whole || line.find('\n') != line.size() - 1 || line.compare(0, word, kRaise) != 0 ||
            (line.size() > word + 1 && line[word] != ' ') || !on_raise_) {
            close(fd);
            continue;
        }
        const std::string asker =
            line.size() > word + 1 ? line.substr(word + 1, line.size() - word - 2) : std::string();
        if (!asker.empty() && !session_.empty() && asker != session_) {
            // Its user sits at another display: raising the window here
            // shows them nothing.
            LOG_INFO("another start on display %s: this one runs on %s; it is told so",
                     util::log_text(asker).c_str(), util::log_text(session_).c_str());
            const char answer = '2';
            (void)!send(fd, &answer, 1, MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        // The connection answers once: "1" when a window came forward, "0"
        // otherwise; closed unanswered when the reply is dropped.
        auto conn = std::shared_ptr<int>(new int(fd), [](int* p) {
            close(*p);
            delete p;
        });
        auto answered = std::make_shared<std::atomic<bool>>(false);
        on_raise_([conn, answered](bool raised) {
            if (answered->exchange(true))
                return;
            const char answer = raised ? '1' : '0';
            (void)!send(*conn, &answer, 1, MSG_NOSIGNAL);
        });
    }
}

namespace {

// Shown (restored from the tray or the task bar) and raised, once.
void bring_forward(uikit::CWindowWnd* w) {
    if (w->IsMinimized() || !w->IsWindowVisible())
        w->ShowWindow(true, true);
    else
        w->SetForeground();
}

}  // namespace

bool raise_instance_window() {
    for (uikit::WindowHandle h : uikit::CWindowWnd::FindWindowsByClass("MainWnd")) {
        uikit::CWindowWnd* w = uikit::CWindowWnd::FromHandle(h);
        if (w == nullptr || w->GetProp(single_instance_name) != kSingleInstanceProp)
            continue;
        bring_forward(w);
        // Then its last active pop-up: the newest shown window it owns, and
        // the newest of that one's own, down to the one in front.
        uikit::CWindowWnd* popup = nullptr;
        for (uikit::WindowHandle owner = h; owner != uikit::kNoWindow;) {
            uikit::WindowHandle next = uikit::kNoWindow;
            for (uikit::WindowHandle o : uikit::CWindowWnd::OwnedWindows(owner)) {
                uikit::CWindowWnd* ow = uikit::CWindowWnd::FromHandle(o);
                if (ow != nullptr && ow->IsWindowVisible()) {
                    next = o;
                    popup = ow;
                }
            }
            owner = next;
        }
        if (popup != nullptr)
            bring_forward(popup);
        LOG_INFO("another start: main window brought forward");
        return true;
    }
    // During the start-up: the splash.
    if (uikit::CWindowWnd* splash = uikit::CWindowWnd::FromHandle(start_wnd_hwnd.load())) {
        bring_forward(splash);
        LOG_INFO("another start: splash brought forward");
        return true;
    }
    LOG_ERROR("another start: no window to bring forward");
    return false;
}
