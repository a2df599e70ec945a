// Finding a game's running processes by image name and ending them. A process
// is held by a pidfd from the moment it is found, so ending it can never reach
// another process that took over its pid in between.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

// A running process found by name, held by its pidfd.
class FoundProcess {
public:
    FoundProcess() = default;
    FoundProcess(pid_t pid, int pidfd) : pid_(pid), fd_(pidfd) {}
    ~FoundProcess();
    FoundProcess(FoundProcess&& o) noexcept;
    FoundProcess& operator=(FoundProcess&& o) noexcept;
    FoundProcess(const FoundProcess&) = delete;
    FoundProcess& operator=(const FoundProcess&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    pid_t pid_ = 0;
    int fd_ = -1;
};

// The first process (lowest pid) whose image name (process_image_name) equals
// name, ignoring ASCII case; its pidfd is taken at once and the name checked
// again through it, so the process held is the one that matched. Invalid when
// none runs.
FoundProcess find_process(const std::string& name);

// What ending a process came to.
enum class EndResult { kEnded, kGone, kNotAllowed, kFailed };

// Sends SIGKILL through the pidfd. kGone when the process had already ended,
// kNotAllowed when this user may not signal it.
EndResult end_process(const FoundProcess& process);

struct SkippedProcess {
    pid_t pid = 0;
    EndResult result = EndResult::kFailed;
};

// Ends the processes in two passes, pause_ms apart; a process that may not be
// ended is skipped and the others go on. The processes the first pass could
// not end (not allowed, or failed), for the caller's log.
std::vector<SkippedProcess> end_processes(const std::vector<FoundProcess>& processes,
                                          int pause_ms = 50);

}  // namespace plat
