#include "engine/net_sock/addrprocessmgr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/folders.h"
#include "platform/owner_lookup.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"

AddrProcessMgr::AddrProcessMgr() : acting_uid_(plat::folder_owner_uid()) {}

AddrProcessMgr& AddrProcessMgr::instance() {
    static AddrProcessMgr* const mgr = new AddrProcessMgr();
    return *mgr;
}

std::vector<pid_t> AddrProcessMgr::recent_pids() {
    std::lock_guard<std::mutex> guard(mutex_);
    return recent_;
}

void AddrProcessMgr::remember(pid_t pid) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find(recent_.begin(), recent_.end(), pid);
    if (it != recent_.end())
        recent_.erase(it);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecentPids)
        recent_.resize(kRecentPids);
    // Descriptor numbers are kept for the latest owners alone.
    std::erase_if(last_descriptor_, [&](const std::pair<pid_t, int>& e) {
        return std::find(recent_.begin(), recent_.end(), e.first) == recent_.end();
    });
}

namespace {

// Whether /proc/pid/fd/fd links to the socket whose link text is want.
bool descriptor_is_socket(pid_t pid, int fd, const std::string& want) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    char target[64];
    const ssize_t n = readlink(path, target, sizeof(target));
    return n == static_cast<ssize_t>(want.size()) && std::memcmp(target, want.data(), n) == 0;
}

std::string socket_link(std::uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

}  // namespace

pid_t AddrProcessMgr::probe_latest_owners(std::uint64_t inode) {
    std::vector<std::pair<pid_t, int>> known;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (pid_t pid : recent_)
            for (const auto& e : last_descriptor_)
                if (e.first == pid)
                    known.push_back(e);
    }
    const std::string want = socket_link(inode);
    for (const auto& [pid, last] : known) {
        // The same number first, then the next ones, then the few before.
        for (int step = 0; step <= kProbeAhead + kProbeBehind; ++step) {
            const int fd = step <= kProbeAhead ? last + step : last - (step - kProbeAhead);
            if (fd < 0 || !descriptor_is_socket(pid, fd, want))
                continue;
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto& e : last_descriptor_)
                if (e.first == pid)
                    e.second = fd;
            return pid;
        }
    }
    return 0;
}

void AddrProcessMgr::note_descriptor(pid_t owner, std::uint64_t inode) {
    const std::string dir_path = "/proc/" + std::to_string(owner) + "/fd";
    DIR* dir = opendir(dir_path.c_str());
    if (!dir)
        return;
    std::vector<int> fds;
    while (dirent* ent = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(ent->d_name, &end, 10);
        if (end != ent->d_name && *end == '\0')
            fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end(), std::greater<int>());
    const std::string want = socket_link(inode);
    for (int fd : fds) {
        if (!descriptor_is_socket(owner, fd, want))
            continue;
        note_descriptor_number(owner, fd);
        return;
    }
}

void AddrProcessMgr::note_descriptor_number(pid_t owner, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& e : last_descriptor_) {
        if (e.first == owner) {
            e.second = fd;
            return;
        }
    }
    if (std::find(recent_.begin(), recent_.end(), owner) != recent_.end())
        last_descriptor_.push_back({owner, fd});
}

bool AddrProcessMgr::get_process_name_by_addr(std::uint32_t local_ip, std::uint16_t local_port,
                                              int protocol, std::string* name, std::uint32_t* pid) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip;
    local.sin_port = local_port;
    return name_owner(local, nullptr, protocol, false, name, pid, nullptr) ==
           FlowOwner::kActingUser;
}

bool AddrProcessMgr::get_process_name_by_flow(std::uint32_t local_ip, std::uint16_t local_port,
                                              std::uint32_t remote_ip, std::uint16_t remote_port,
                                              int protocol, std::string* name, std::uint32_t* pid) {
    return get_flow_owner(local_ip, local_port, remote_ip, remote_port, protocol, name, pid) ==
           FlowOwner::kActingUser;
}

AddrProcessMgr::FlowOwner AddrProcessMgr::get_flow_owner(std::uint32_t local_ip,
                                                         std::uint16_t local_port,
                                                         std::uint32_t remote_ip,
                                                         std::uint16_t remote_port, int protocol,
                                                         std::string* name, std::uint32_t* pid,
                                                         const plat::SocketIdentity* known) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip;
    local.sin_port = local_port;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = remote_ip;
    remote.sin_port = remote_port;
    return name_owner(local, &remote, protocol, true, name, pid, known);
}

int AddrProcessMgr::flow_socket(int protocol, const sockaddr_in& local, const sockaddr_in& remote,
                                plat::SocketIdentity* out) const {
    return plat::exact_socket(protocol, local, remote, out, adapter_index());
}

AddrProcessMgr::FlowOwner AddrProcessMgr::name_owner(const sockaddr_in& local,
                                                     const sockaddr_in* remote, int protocol,
                                                     bool acting_user_only, std::string* name,
                                                     std::uint32_t* pid,
                                                     const plat::SocketIdentity* known) {
    const char* kind = protocol == IPPROTO_TCP ? "tcp" : "udp";
    const std::uint32_t local_ip = local.sin_addr.s_addr;
    const std::uint16_t local_port = local.sin_port;

    plat::SocketIdentity socket;
    pid_t owner = 0;
    if (known)
        socket = *known;
    bool found =
        known != nullptr || (remote && flow_socket(protocol, local, *remote, &socket) == 1);
    if (!found)
        found = plat::find_socket(protocol, reinterpret_cast<const sockaddr*>(&local), nullptr,
                                  plat::kMatchWildcardLocal, &socket) == 0;
    if (found && acting_user_only && socket.uid != acting_uid()) {
        // Another user's traffic is never this user's to accelerate: it goes
        // direct, whatever the rules say, and its processes are not looked at.
        LOG_INFO(
            "%s flow local:%s is a socket of user %u, not of this engine's user %u: not "
            "accelerated",
            kind, util::ip_port_to_text(local_ip, ntohs(local_port)).c_str(),
            static_cast<unsigned>(socket.uid), static_cast<unsigned>(acting_uid()));
        return FlowOwner::kOtherUser;
    }
    if (found && acting_user_only && remote && protocol == IPPROTO_UDP) {
        // A port that sockets of several users hold (SO_REUSEADDR on each)
        // sends datagrams of any of them: the one found is only the one the
        // kernel would hand an answer to. Not this user's alone, so not
        // accelerated.
        std::vector<plat::SocketIdentity> senders;
        if (plat::udp_senders(local, adapter_index(), &senders) != 0) {
            LOG_ERROR(
                "udp flow local:%s: the sockets holding its port cannot be read: not "
                "accelerated",
                util::ip_port_to_text(local_ip, ntohs(local_port)).c_str());
            return FlowOwner::kNotFound;
        }
        for (const plat::SocketIdentity& s : senders) {
            if (s.uid == acting_uid())
                continue;
            LOG_INFO(
                "udp flow local:%s shares its port with a socket of user %u, not of this "
                "engine's user %u: not accelerated",
                util::ip_port_to_text(local_ip, ntohs(local_port)).c_str(),
                static_cast<unsigned>(s.uid), static_cast<unsigned>(acting_uid()));
            return FlowOwner::kOtherUser;
        }
    }
    bool probed = false;
    int descriptor = -1;
    if (found) {
        owner = probe_latest_owners(socket.inode);
        probed = owner != 0;
        if (!probed)
            owner = plat::find_socket_owner(socket.inode, socket.uid, recent_pids(), &descriptor);
    }
    std::string image;
    if (owner != 0)
        image = plat::process_image_name(owner);
    if (owner == 0 || image.empty()) {
        // The owner's id is known only together with its name here: a socket
        // whose holder cannot be read, or that has just closed, has no owner.
        LOG_ERROR("%s pkg can not find process name pid is %u, local:%s", kind,
                  static_cast<unsigned>(owner),
                  util::ip_port_to_text(local_ip, ntohs(local_port)).c_str());
        if (owner != 0)
            *pid = static_cast<std::uint32_t>(owner);
        return FlowOwner::kNotFound;
    }
    remember(owner);
    if (descriptor >= 0)
        note_descriptor_number(owner, descriptor);
    else if (!probed)
        note_descriptor(owner, socket.inode);
    *pid = static_cast<std::uint32_t>(owner);
    *name = image;
    return FlowOwner::kActingUser;
}

bool AddrProcessMgr::echo_sent_by_acting_user(std::uint32_t source_ip, std::uint16_t ident) {
    std::vector<plat::EchoSender> senders;
    if (plat::echo_senders(source_ip, ident, &senders) != 0) {
        LOG_ERROR("icmp echo id %u from %s: the socket tables cannot be read, error %u",
                  static_cast<unsigned>(ident), util::inet_ntoa_string(source_ip).c_str(),
                  plat::get_last_error());
        return false;
    }
    const uid_t acting = acting_uid();
    // The engine's own raw sockets (its line pings, a root engine's direct
    // echoes) send nothing through the adapter: they are left out before
    // anything is counted, whatever their user.
    std::erase_if(senders, [](const plat::EchoSender& s) { return s.own; });
    for (const plat::EchoSender& s : senders) {
        if (s.uid == acting)
            continue;
        LOG_INFO(
            "icmp echo id %u from %s may be of user %u, not of this engine's user %u: not "
            "accelerated",
            static_cast<unsigned>(ident), util::inet_ntoa_string(source_ip).c_str(),
            static_cast<unsigned>(s.uid), static_cast<unsigned>(acting));
        return false;
    }
    // No sender left (one that closed before the tables were read, of any
    // user) is no proof of this user's: direct.
    if (senders.empty())
        LOG_INFO("icmp echo id %u from %s has no socket of this engine's user %u: not accelerated",
                 static_cast<unsigned>(ident), util::inet_ntoa_string(source_ip).c_str(),
                 static_cast<unsigned>(acting));
    return !senders.empty();
}
