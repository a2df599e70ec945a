// An Xvfb server started by a test or a test tool, on a free display.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace uitest {

// Starts an Xvfb server with one screen of the given geometry
// ("1280x800x24") on a free display: *number is its display number, empty
// (and *pid -1) when it did not start within `seconds` (then *why says why).
// Safe in a process that already runs threads: the child only closes, execs
// and exits (everything it needs is made before the fork, since an
// allocation there may wait forever for a lock another thread held at the
// fork), and the wait for the display number is bounded.
inline void spawn_xvfb(const char* screen, pid_t* pid, std::string* number, std::string* why,
                       int seconds = 60) {
    *pid = -1;
    number->clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return;
    }
    // The write end is kept open across the exec by its own copy.
    const int keep = fcntl(fds[1], F_DUPFD, 3);
    const std::string fd = std::to_string(keep);
    // -noreset: the server keeps running as it is when its last client
    // leaves (else a test that looks at the screen through short connections
    // resets it each time, and a client connecting meanwhile is cut off).
    const char* const argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen",  "0",
                                screen, "-nolisten",  "tcp",      "-noreset", nullptr};
    const pid_t child = keep >= 0 ? fork() : -1;
    if (child == 0) {
        execvp("Xvfb", const_cast<char* const*>(argv));
        _exit(127);
    }
    if (keep >= 0)
        close(keep);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        *why = "no fork";
        return;
    }
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            *why = "no display number within " + std::to_string(seconds) + " s";
            break;
        }
        char c;
        if (read(fds[0], &c, 1) != 1) {
            *why = "the server ended before it named its display";
            break;
        }
        if (c == '\n') {
            *number = got;
            break;
        }
        got += c;
    }
    close(fds[0]);
    if (number->empty()) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    *pid = child;
}

}  // namespace uitest
