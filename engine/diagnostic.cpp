#include "engine/diagnostic.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/command_line.h"
#include "utilities/util/net_text.h"

namespace engine {
namespace {

// True for interfaces of hardware type Ethernet (wired and wireless).
bool is_ethernet(const char* name) {
    std::ifstream in(std::string("/sys/class/net/") + name + "/type");
    int type = -1;
    return (in >> type) && type == ARPHRD_ETHER;
}

}  // namespace

std::string first_physical_ipv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string found;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK))
            continue;
        if (!is_ethernet(it->ifa_name))
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::string text = util::inet_ntoa_string(sin->sin_addr);
        if (!text.empty() && text[0] != '0') {
            found = text;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

int run_diagnostic(const char* server_ip, const char* server_port, const char* acc_line) {
    const std::string local = first_physical_ipv4();
    std::printf("local ip:%s server_ip:%s server_port:%hu acc_line_value:%hu\n", local.c_str(),
                server_ip, u16_argument(server_port), u16_argument(acc_line));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return 0;
}

}  // namespace engine
