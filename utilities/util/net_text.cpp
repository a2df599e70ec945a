#include "utilities/util/net_text.h"

#include <arpa/inet.h>

#include <cstdio>

namespace util {

std::string inet_ntoa_string(std::uint32_t addr_net) {
    in_addr a{};
    a.s_addr = addr_net;
    return inet_ntoa_string(a);
}

std::string inet_ntoa_string(in_addr addr) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf))
        return std::string();
    return buf;
}

std::string ip_port_to_text(std::string_view dotted, std::uint16_t port) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%hu", port);
    std::string out(dotted);
    out += buf;
    return out;
}

std::string ip_port_to_text(std::uint32_t addr_net, std::uint16_t port) {
    return ip_port_to_text(inet_ntoa_string(addr_net), port);
}

std::string sockaddr_to_text(const sockaddr_in& addr) {
    return ip_port_to_text(inet_ntoa_string(addr.sin_addr), ntohs(addr.sin_port));
}

bool is_ipv4_text(std::string_view text) {
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view part =
            text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty())
            return false;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255)
                return false;
        }
        ++parts;
        if (dot == std::string_view::npos)
            break;
        if (parts == 4)
            return false;
        pos = dot + 1;
    }
    return parts == 4;
}

}  // namespace util
