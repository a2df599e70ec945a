// Processes over /proc and posix_spawn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;
    std::string image_name;  // see process_image_name()
};

// Every process visible in /proc, in ascending pid order. Processes that end
// while the list is read are left out. Never fails (an unreadable /proc gives
// an empty list).
std::vector<ProcessEntry> list_processes();

// The process's image name: the base name of /proc/PID/exe where readable,
// else of argv[0] (after its last "/" or "\"). When argv[0] names a Windows
// program (ends in ".exe", as under Wine) that name is taken, so a game hosted
// by Wine keeps its catalogue name. Empty when the process is gone.
std::string process_image_name(pid_t pid);

// Full path of /proc/PID/exe; empty when unreadable (another user's process
// without the rights, a kernel thread, or a process that is gone).
std::string process_exe_path(pid_t pid);

// Starts argv[0] (a path, or a name looked up in PATH) with the argument vector
// argv, with the signal mask and dispositions reset in the child; never through
// a shell. Returns 0 and the child's pid, or the error value of the failure
// (also left as the thread's last error). The caller reaps the child.
std::uint32_t spawn_process(const std::vector<std::string>& argv, pid_t* pid);

// As spawn_process, for a program of the user's desktop that must get nothing
// of this process but its arguments and environment (a link's opener): its
// standard input is /dev/null and no descriptor above 2 reaches it, whether
// or not it was marked close-on-exec.
std::uint32_t spawn_process_alone(const std::vector<std::string>& argv, pid_t* pid);

// Starts the program at the absolute path `path` with the argument vector
// argv (argv[0] is what the program sees as its name) and exactly the
// environment env ("NAME=value" entries), signal mask and dispositions reset
// in the child; no search of PATH, never through a shell. Returns 0 and the
// child's pid, or the error value of the failure (also left as the thread's
// last error; a path that is not absolute is ERROR_INVALID_PARAMETER). The
// caller reaps the child.
std::uint32_t spawn_program(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, pid_t* pid);

// True when this process runs with more privilege than the process that
// started it had: a set-id program or one whose file capabilities raised it
// (the kernel's AT_SECURE). Its environment, its PATH and anything else the
// caller chose are then the caller's and not to be trusted.
bool secure_execution();

// A pidfd for the process, or -1 (errno set).
int open_pidfd(pid_t pid);

// Sends sig to the process a pidfd names. Unlike kill(), it can never reach
// another process that took over the pid after the first one was reaped.
// 0, or -1 (errno set; ESRCH when the process has ended).
int pidfd_signal(int pidfd, int sig);

// Waits up to timeout_ms (negative: forever) for the child to end and reaps
// it. Returns 1 when it ended (its wait status in *status when given), 0 on
// time-out, -1 when pid is not a child of this process.
int wait_child(pid_t pid, int timeout_ms, int* status);

}  // namespace plat
