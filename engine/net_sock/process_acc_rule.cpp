#include "engine/net_sock/process_acc_rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace {

bool addr_matches(std::uint32_t addr, std::uint32_t ip, std::uint32_t mask) {
    return (addr & mask) == ip;
}

bool in_list(const std::vector<AccAddrEntry>& list, std::uint32_t addr) {
    for (const AccAddrEntry& e : list) {
        if (addr_matches(addr, e.ip, e.mask))
            return true;
    }
    return false;
}

bool holds_port(const std::vector<std::uint16_t>& ports, std::uint16_t port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

const AccIpLineEntry* find_ip_line(const ProcessAccConfig& rule, std::uint32_t addr) {
    for (const AccIpLineEntry& e : rule.acc_ip_line) {
        if (addr_matches(addr, e.ip, e.mask))
            return &e;
    }
    return nullptr;
}

const AccPortLineEntry* find_port_line(const ProcessAccConfig& rule, std::uint16_t port) {
    for (const AccPortLineEntry& e : rule.acc_port_line) {
        if (e.port == port)
            return &e;
    }
    return nullptr;
}

unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ProcessAccConfig::relay_tag() const {
    return game_name + "+" + str_process_name;
}

void ProcessAccConfig::collect_lines(std::set<std::uint16_t>& lines) const {
    auto add = [&lines](std::uint16_t line) {
        if (line != 0)
            lines.insert(line);
    };
    add(acc_line_type);
    add(tcp_acc_line_type);
    add(udp_acc_line_type);
    add(icmp_acc_line_type);
    for (const auto& e : acc_domain_line)
        add(e.line);
    for (const auto& e : acc_ip_line)
        add(e.line);
    for (const auto& e : acc_port_line)
        add(e.line);
    for (const auto& e : dns_acc_info)
        add(e.line);
}

int ProcessAccRule::load(ProcessAccConfig config, std::shared_ptr<server_protocol> link) {
    static_cast<ProcessAccConfig&>(*this) = std::move(config);
    protocol = std::move(link);
    return 0;
}

bool is_private_destination(std::uint32_t ip) {
    const std::uint32_t h = ntohl(ip);
    return (h & 0xff000000u) == 0x0a000000u || (h & 0xfff00000u) == 0xac100000u ||
           (h & 0xffff0000u) == 0xc0a80000u;
}

bool decide_tcp_flow(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                     std::string_view domain, std::uint16_t* line) {
    return decide_tcp_acc(rule, domain, dst_ip, dst_port, line);
}

bool decide_tcp_acc(const ProcessAccConfig& rule, std::string_view domain, std::uint32_t dst_ip,
                    std::uint16_t dst_port, std::uint16_t* line) {
    if (!rule.acc_tcp)
        return false;
    *line = rule.tcp_acc_line_type;
    if (!domain.empty()) {
        for (const AccDomainLineEntry& e : rule.acc_domain_line) {
            if ((e.port == 0 || e.port == dst_port) && match_wildcard(e.domain, domain) == 0) {
                *line = e.line != 0 ? e.line : rule.tcp_acc_line_type;
                return true;
            }
        }
        for (const PassDomainEntry& e : rule.pass_domain) {
            if ((e.port == 0 || e.port == dst_port) && match_wildcard(e.domain, domain) == 0)
                return false;
        }
    }
    if (is_private_destination(dst_ip))
        return false;
    if (const AccIpLineEntry* e = find_ip_line(rule, dst_ip)) {
        *line = e->line;
        return true;
    }
    if (const AccPortLineEntry* e = find_port_line(rule, dst_port)) {
        *line = e->line;
        return true;
    }
    if (holds_port(rule.tcp_acc_port, dst_port)) {
        *line = rule.tcp_acc_line_type;
        return true;
    }
    if (in_list(rule.tcp_pass_ip, dst_ip))
        return false;
    if (holds_port(rule.tcp_pass_port, dst_port))
        return false;
    *line = rule.tcp_acc_line_type;
    return true;
}

bool decide_udp_acc(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                    std::uint16_t* line) {
    if (!rule.acc_udp)
        return false;
    if (dst_port != 53 && is_private_destination(dst_ip))
        return false;
    *line = rule.udp_acc_line_type;
    if (const AccIpLineEntry* e = find_ip_line(rule, dst_ip)) {
        *line = e->line;
        return true;
    }
    if (const AccPortLineEntry* e = find_port_line(rule, dst_port)) {
        *line = e->line;
        return true;
    }
    if (holds_port(rule.udp_acc_port, dst_port)) {
        *line = rule.udp_acc_line_type;
        return true;
    }
    if (in_list(rule.udp_pass_ip, dst_ip))
        return false;
    if (holds_port(rule.udp_pass_port, dst_port))
        return false;
    *line = rule.udp_acc_line_type;
    return true;
}

bool decide_domain_acc(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                       std::uint16_t* line, DnsServerAddr* dns, std::string_view domain) {
    for (const DnsAccEntry& e : rule.dns_acc_info) {
        for (const std::string& pattern : e.domain) {
            if (match_wildcard(pattern, domain) == 0) {
                dns->ip = e.dns_server_ip;
                dns->port = e.dns_server_port;
                *line = e.line;
                return true;
            }
        }
    }
    for (const PassDomainEntry& e : rule.pass_domain) {
        if (match_wildcard(e.domain, domain) == 0)
            return false;
    }
    return decide_udp_acc(rule, dst_ip, dst_port, line);
}

bool decide_icmp_flow(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t* line) {
    if (!rule.acc_icmp)
        return false;
    *line = rule.icmp_acc_line_type;
    if (is_private_destination(dst_ip))
        return false;
    if (const AccIpLineEntry* e = find_ip_line(rule, dst_ip)) {
        *line = e->line;
        return true;
    }
    if (rule.icmp_acc_ip.empty())
        return true;
    return in_list(rule.icmp_acc_ip, dst_ip);
}

int match_wildcard(const char* pattern, const char* name) {
    if (!pattern || !name)
        return -1;
    return match_wildcard(std::string_view(pattern), std::string_view(name));
}

int match_wildcard(std::string_view pattern, std::string_view name_in) {
    std::string name(name_in);
    for (char& c : name)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    std::size_t p = 0;  // position in the pattern
    std::size_t n = 0;  // position in the name
    while (n < name.size()) {
        const bool star = p < pattern.size() && pattern[p] == '*';
        const std::size_t seg_start = star ? p + 1 : p;
        std::size_t seg_end = pattern.find('*', seg_start);
        if (seg_end == std::string_view::npos)
            seg_end = pattern.size();
        const std::string_view seg = pattern.substr(seg_start, seg_end - seg_start);
        if (star && seg.empty())
            return 0;
        if (name.compare(n, seg.size(), seg) != 0) {
            if (!star)
                return -1;
            const std::size_t at = std::string_view(name).find(seg, n);
            if (at == std::string_view::npos)
                return -1;
            n = at;
        }
        n += seg.size();
        p = seg_end;
        if (p >= pattern.size())
            return n == name.size() ? 0 : -1;
    }
    return -1;
}

bool ci_less::operator()(std::string_view a, std::string_view b) const {
    const std::size_t len = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char ca = lower(static_cast<unsigned char>(a[i]));
        const unsigned char cb = lower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}
