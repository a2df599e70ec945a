// How the engine process is started, recognised and ended.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/owner_lookup.h"

namespace core {

// True when the file's "security.capability" attribute gives cap_net_admin
// and cap_net_raw as permitted and effective capabilities (so the engine gets
// them when the user starts it). False when it does not, or the attribute
// cannot be read.
bool engine_file_has_capabilities(const std::string& path);

// True while process `pid` runs. For a child of this process a child that has
// ended but is not yet reaped counts as ended.
bool process_alive(pid_t pid);

// The uid that the launched engine's socket belongs to: root for an elevated
// launch, else this process's effective uid (file capabilities leave the uid
// as it is).
uid_t engine_socket_uid(bool elevated);

// The kernel's entry of the peer socket of an accepted channel connection
// (found by its address and port, with `local` as its remote end). False when
// there is none.
bool find_peer_socket(const sockaddr_in& peer, const sockaddr_in& local, plat::SocketIdentity* out);

// Whether socket `id` belongs to the launched engine `pid`, which runs as
// `uid`. The socket must belong to `uid` and `pid` must still run. Where the
// engine's descriptor table is readable (an engine started by root, or
// without capabilities), the engine must hold the socket. Where it is not (an
// engine given capabilities by its file, or started through pkexec, is not
// dumpable: its /proc/PID/fd is root's), no process whose table is readable
// may hold it: an ordinary process of the same user that dials the channel is
// turned away; what is left is a process of the same user that made itself
// undumpable, which is inside the user's own trust. The controller also takes
// only the first connection that passes.
bool is_engine_socket(pid_t pid, uid_t uid, const plat::SocketIdentity& id);

// find_peer_socket, then is_engine_socket with engine_socket_uid(elevated).
bool is_engine_peer(pid_t pid, bool elevated, const sockaddr_in& peer, const sockaddr_in& local);

// Why this process cannot run the engine file at `path`, as one line for the
// log and the user; empty when it can (or the file is missing: that is a
// plain launch failure). An engine installed for the group that may
// accelerate (root, group `vestorila`, mode 0750) names the group and how a
// user is added to it.
std::string engine_access_problem(const std::string& path);

// Why an acceleration failed, where the client can tell it from here: the
// user then learns what to do instead of retrying in vain.
enum class AccFailureCause {
    kOther,             // nothing found here (the engine's own failure, a refused password ...)
    kNotInGroup,        // the engine is installed for a group this user is not in
    kGroupNotActive,    // the user is listed in that group, but this session began before
    kEngineMissing,     // no engine file
    kEngineIncomplete,  // the engine file cannot run as installed, or lacks its capabilities
    kAdapterUnusable,  // the engine's adapter could not be made: this user cannot open /dev/net/tun
    kLinesUnreachable,  // the engine reached none of the relay lines it probed
};

struct AccFailure {
    AccFailureCause cause = AccFailureCause::kOther;
    std::string user;   // this process's user name (its uid where it has none)
    std::string group;  // the engine file's group
};

// Why a launch of the engine file at `path` did not come to the engine's
// announcement, as far as this process can tell: the file missing; the file
// installed for a group (group may run it, others may not) and this process
// not in that group, told apart by whether the system's group list (or the
// account's own group) already names the user; the file not runnable
// otherwise; or, for a user other than root, the file without its two
// capabilities. kOther when none of these holds.
AccFailure launch_failure(const std::string& path);

// True when this process can open `device` (the TUN device) for reading and
// writing and it is a character device.
bool adapter_device_usable(const std::string& device = "/dev/net/tun");

// What stopped a start that this user's engine announced itself for and
// answered with a failure, from the lines the engine's log gained during that
// start (`engine_log`, empty where it cannot be read): the adapter device
// only where the engine's adapter could not be made ("Failed to create
// adapter error:N", the TAP mode's "BTap_Init error!") and this user cannot
// use the device (`device_usable`); the relay lines where no probe was
// answered ("ServerPing error"); else kOther (the generic text).
AccFailureCause engine_start_failure(std::string_view engine_log, bool device_usable);

// Where this user's engine writes its log: "ove_trin.log" in the log folder
// of the per-user application folder (empty without one).
std::string engine_log_file();

// The failure tip's text for a cause (UTF-8); empty for kOther.
std::string acc_failure_text(const AccFailure& failure);

// A child of this process that was killed but had not ended yet.
struct EndingChild {
    pid_t pid;
    int pidfd;  // owned by whoever receives it
};

// Ends (SIGKILL) every process other than this one whose program file is
// `engine_path`, and reaps those that are children of this process, waiting
// at most 2 s for each; a child still ending then goes into `still_ending`
// (with a pidfd of its own) where given, for the caller to reap when it ends.
// Where the program path cannot be read, a process of this user started as
// `engine_path` counts (an engine with file capabilities hides its program
// path even from its user); another user's processes are left alone. Returns
// the number of processes ended.
int end_engine_processes(const std::string& engine_path,
                         std::vector<EndingChild>* still_ending = nullptr);

}  // namespace core
