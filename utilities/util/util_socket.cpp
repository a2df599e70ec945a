#include "utilities/util/util_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/win_errors.h"
#include "utilities/util/util_time.h"

namespace util {

int poll_sockets(PollEntry* entries, std::size_t count, int timeout_ms) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        short want = 0;
        if (entries[i].events & kPollIn)
            want |= POLLIN | POLLPRI;
        if (entries[i].events & kPollOut)
            want |= POLLOUT;
        fds[i] = pollfd{entries[i].fd, want, 0};
    }
    if (timeout_ms < 0)
        timeout_ms = 0;
    const std::int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int left = static_cast<int>(deadline - monotonic_ms());
        int rc = poll(fds.data(), fds.size(), left < 0 ? 0 : left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            plat::set_last_error_from_errno();
            return -1;
        }
        if (rc == 0)
            return 0;
        int reports = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const short got = fds[i].revents;
            if (got == 0)
                continue;
            if ((got & POLLNVAL) && entries[i].events != 0) {
                // Not a descriptor at all: the whole wait fails, as select does.
                for (std::size_t k = 0; k < count; ++k)
                    entries[k].revents = 0;
                plat::set_last_error(plat::kWsaENotSock);
                return -1;
            }
            const bool failed = got & (POLLERR | POLLHUP | POLLNVAL);
            std::int16_t out = 0;
            if ((entries[i].events & kPollIn) && (got & (POLLIN | POLLPRI | POLLERR | POLLHUP)))
                out |= kPollIn;
            if ((entries[i].events & kPollOut) && (got & POLLOUT) && !failed)
                out |= kPollOut;
            if ((entries[i].events & kPollErrors) && failed)
                out |= kPollErrors;
            entries[i].revents = out;
            reports +=
                ((out & kPollIn) != 0) + ((out & kPollOut) != 0) + ((out & kPollErrors) != 0);
            // A condition the caller did not ask for stays pending: leave that
            // descriptor out of the rest of the wait instead of returning at once.
            if (out == 0)
                fds[i].fd = -1;
        }
        if (reports > 0)
            return reports;
        if (monotonic_ms() >= deadline)
            return 0;
    }
}

bool connect_within(int fd, const sockaddr_in& to, int timeout_ms) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        plat::set_last_error_from_errno();
        return false;
    }
    auto fail = [&](int err) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        errno = err;
        plat::set_last_error_from_errno();
        return false;
    };
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (rc != 0 && errno != EINPROGRESS)
        return fail(errno);
    if (rc != 0) {
        // A failed connect is an error (and hang-up) on the socket, never
        // "writable": both are waited for.
        PollEntry entry{fd, static_cast<std::int16_t>(kPollOut | kPollErrors), 0};
        const int ready = poll_sockets(&entry, 1, timeout_ms);
        if (ready == 0)
            return fail(ETIMEDOUT);
        if (ready < 0)
            return fail(plat::get_last_error() == plat::kWsaENotSock ? ENOTSOCK : errno);
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return fail(errno);
        if (err == 0 && (entry.revents & kPollErrors))
            err = ENOTCONN;  // hung up without an error of its own
        if (err != 0)
            return fail(err);
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool wsa_startup() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
    return true;
}

bool set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        plat::set_last_error_from_errno();
        return false;
    }
    return true;
}

}  // namespace util
