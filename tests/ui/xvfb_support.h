// An Xvfb display of the test program's own, for the cases that drive real
// GTK windows: started once, made the process's DISPLAY, ended at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace uitest {

// Starts Xvfb with one screen of the given geometry ("1280x800x24") on a free
// display and points DISPLAY at it; no accessibility bus, no settings daemon.
// *pid is the server's, -1 when it could not be started (a failure is added).
inline void start_xvfb(const char* screen, pid_t* pid) {
    *pid = -1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    *pid = fork();
    ASSERT_GE(*pid, 0);
    if (*pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
}

// Ends a process the test started (the server, a bus) and reaps it.
inline void end_child(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace uitest
