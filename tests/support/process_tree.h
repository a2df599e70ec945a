// The machine's processes as /proc shows them, for tests that look for the
// processes a program started (a browser's page processes, say).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace proc_tree {

// The pids whose command name (/proc/PID/comm, at most 15 characters) is comm.
inline std::vector<pid_t> processes_named(const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string c;
        std::getline(std::ifstream(e.path().string() + "/comm"), c);
        if (c == comm)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The parent of pid; 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
    std::string rest;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), rest);
    const std::size_t close = rest.rfind(')');
    if (close == std::string::npos || close + 2 > rest.size())
        return 0;
    std::istringstream fields(rest.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

inline bool descends_from(pid_t pid, pid_t ancestor) {
    for (int i = 0; i < 16 && pid > 1; ++i) {
        pid = parent_of(pid);
        if (pid == ancestor)
            return true;
    }
    return false;
}

}  // namespace proc_tree
