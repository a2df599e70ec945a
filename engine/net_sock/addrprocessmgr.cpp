#include "engine/net_sock/addrprocessmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/owner_lookup.h"
#include "platform/process.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"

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
}

bool AddrProcessMgr::get_process_name_by_addr(std::uint32_t local_ip, std::uint16_t local_port,
                                              int protocol, std::string* name, std::uint32_t* pid) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip;
    local.sin_port = local_port;
    return name_owner(local, nullptr, protocol, name, pid);
}

bool AddrProcessMgr::get_process_name_by_flow(std::uint32_t local_ip, std::uint16_t local_port,
                                              std::uint32_t remote_ip, std::uint16_t remote_port,
                                              int protocol, std::string* name, std::uint32_t* pid) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip;
    local.sin_port = local_port;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = remote_ip;
    remote.sin_port = remote_port;
    return name_owner(local, &remote, protocol, name, pid);
}

bool AddrProcessMgr::name_owner(const sockaddr_in& local, const sockaddr_in* remote, int protocol,
                                std::string* name, std::uint32_t* pid) {
    const char* kind = protocol == IPPROTO_TCP ? "tcp" : "udp";
    const std::uint32_t local_ip = local.sin_addr.s_addr;
    const std::uint16_t local_port = local.sin_port;

    plat::SocketIdentity socket;
    pid_t owner = 0;
    bool found = remote && plat::exact_socket(protocol, local, *remote, &socket) == 1;
    if (!found)
        found = plat::find_socket(protocol, reinterpret_cast<const sockaddr*>(&local), nullptr,
                                  plat::kMatchWildcardLocal, &socket) == 0;
    if (found)
        owner = plat::find_socket_owner(socket.inode, socket.uid, recent_pids());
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
        return false;
    }
    remember(owner);
    *pid = static_cast<std::uint32_t>(owner);
    *name = image;
    return true;
}
