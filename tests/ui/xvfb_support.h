// An Xvfb display of the test program's own, for the cases that drive real
// GTK windows: started once, made the process's DISPLAY, ended at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/ui/xvfb_spawn.h"

namespace uitest {

// Starts Xvfb (spawn_xvfb) and points DISPLAY at it; no accessibility bus,
// no settings daemon. *pid is the server's, -1 when it could not be started
// (a failure is added).
inline void start_xvfb(const char* screen, pid_t* pid) {
    std::string number, why;
    spawn_xvfb(screen, pid, &number, &why);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << why;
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
