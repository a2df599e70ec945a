// How the engine process is started, recognised and ended.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

namespace core {

// True when the file's "security.capability" attribute gives cap_net_admin
// and cap_net_raw as permitted and effective capabilities (so the engine gets
// them when the user starts it). False when it does not, or the attribute
// cannot be read.
bool engine_file_has_capabilities(const std::string& path);

// True while process `pid` runs. For a child of this process a child that has
// ended but is not yet reaped counts as ended.
bool process_alive(pid_t pid);

// Whether an accepted channel connection comes from the launched engine
// `pid`. The peer socket is looked up by its address and port with `local` as
// its remote end. Started directly, the engine must hold that socket in its
// descriptor table. Started elevated (its table is root's and unreadable), the
// socket must belong to uid 0 and `pid` must still run.
bool is_engine_peer(pid_t pid, bool elevated, const sockaddr_in& peer, const sockaddr_in& local);

// Ends (SIGKILL) every process other than this one whose program file is
// `engine_path`, and reaps those that are children of this process. Processes
// whose program path cannot be read (another user's) are left alone. Returns
// the number of processes ended.
int end_engine_processes(const std::string& engine_path);

}  // namespace core
