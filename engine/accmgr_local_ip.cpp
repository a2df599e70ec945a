// The acceleration manager's choice of the physical adapter and its IPv6
// switch-off.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/accmgr.h"
#include "engine/ipv6_switch.h"
#include "platform/win_errors.h"
#include "utilities/util/util_log.h"

void AccMgr::get_physical_ip(std::vector<LocalNetRecord>& ethernet,
                             std::vector<LocalNetRecord>& wifi) {
    std::vector<engine::AdapterEntry> adapters;
    if (std::uint32_t err = engine::list_system_adapters(adapters)) {
        if (err == plat::kErrorNotEnoughMemory)
            LOG_ERROR("Error allocating memory needed to call GetAdaptersinfo");
        else
            LOG_ERROR("GetAdaptersInfo failed with error: %d", static_cast<int>(err));
        return;
    }
    engine::choose_physical_adapters(adapters, ethernet, wifi);
}

void AccMgr::stop_ipv6(const std::vector<LocalNetRecord>& ethernet,
                       const std::vector<LocalNetRecord>& wifi) {
    std::vector<LocalNetRecord> all = ethernet;
    all.insert(all.end(), wifi.begin(), wifi.end());
    std::vector<engine::AdapterEntry> adapters;
    if (std::uint32_t err = engine::list_system_adapters(adapters)) {
        LOG_ERROR("GetAdaptersAddresses failed with error: %u getlasterror:%u", err,
                  plat::get_last_error());
        return;
    }
    for (const engine::AdapterEntry& a : adapters) {
        for (const LocalNetRecord& r : all) {
            if (r.name != a.name)
                continue;
            LOG_INFO("forbin ipv6 %s  descrip:%s", a.name.c_str(), a.description.c_str());
            engine::Ipv6Switch::instance().switch_off(a.name);
        }
    }
}

std::uint32_t AccMgr::get_local_ip(std::uint32_t server_ip, std::uint16_t server_port,
                                   std::uint32_t local_ip) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LOG_ERROR("Socket creation failed errorcode:%u", plat::set_last_error_from_errno());
        return 0;
    }
    std::uint32_t result = 0;
    do {
        if (local_ip != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = local_ip;
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                LOG_ERROR("bind failed.errorcode:%u", plat::set_last_error_from_errno());
                break;
            }
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = server_ip;
        server.sin_port = htons(server_port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
            errno != EINPROGRESS && errno != EAGAIN) {
            LOG_ERROR("Connection failed. errorcode:%u", plat::set_last_error_from_errno());
            break;
        }
        // Only a failing wait counts: made, refused or still pending, the
        // local address is what the system chose for the connection.
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = poll(&p, 1, 1000);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            plat::set_last_error_from_errno();
            LOG_ERROR("Connection failed.");
            break;
        }
        sockaddr_in name{};
        socklen_t len = sizeof name;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0) {
            plat::set_last_error_from_errno();
            LOG_ERROR("Getsockname failed.");
            break;
        }
        result = name.sin_addr.s_addr;
    } while (false);
    close(fd);
    return result;
}

int AccMgr::get_local_ip(std::uint32_t server_ip, std::uint16_t server_port,
                         LocalNetRecord& record) {
    std::vector<LocalNetRecord> ethernet;
    std::vector<LocalNetRecord> wifi;
    get_physical_ip(ethernet, wifi);
    stop_ipv6(ethernet, wifi);
    return choose_local_ip(ethernet, wifi, server_ip, server_port, record);
}

int AccMgr::choose_local_ip(const std::vector<LocalNetRecord>& ethernet,
                            const std::vector<LocalNetRecord>& wifi, std::uint32_t server_ip,
                            std::uint16_t server_port, LocalNetRecord& record) {
    auto probe = [&](const LocalNetRecord& r) {
        in_addr a{};
        if (inet_pton(AF_INET, r.address.c_str(), &a) != 1)
            return false;
        return get_local_ip(server_ip, server_port, a.s_addr) != 0;
    };
    for (const LocalNetRecord& r : ethernet) {
        if (probe(r)) {
            LOG_INFO("net_ethernet %s be used as a local ip", r.address.c_str());
            record = r;
            return 0;
        }
        LOG_INFO("net_ethernet %s is not suitable as a local ip", r.address.c_str());
    }
    LOG_INFO("not net_ethernet is suitable as a local ip. try wifi net");
    for (const LocalNetRecord& r : wifi) {
        if (probe(r)) {
            LOG_INFO("net_wifi %s be used as a local ip", r.address.c_str());
            record = r;
            return 0;
        }
        LOG_INFO("net_wifi %s is not suitable as a local ip", r.address.c_str());
    }
    return -1;
}
