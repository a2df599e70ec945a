// The acceleration rules of one process and the decisions made with them:
// for every captured flow the dispatcher asks whether it goes to a relay line
// (and which) or straight to its destination.
//
// Addresses and masks are IPv4 in network byte order; ports and lines in host
// byte order. A line of 0 means that no line is given.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class server_protocol;

// A destination network: an address matches when (address & mask) == ip.
struct AccAddrEntry {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
};

// A domain pattern sent directly; port 0 stands for every port.
struct PassDomainEntry {
    std::uint16_t port = 0;
    std::string domain;
};

// A domain pattern accelerated on `line`; port 0 stands for every port.
struct AccDomainLineEntry {
    std::uint16_t port = 0;
    std::string domain;
    std::uint16_t line = 0;
};

// A destination network accelerated on `line`.
struct AccIpLineEntry {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    std::uint16_t line = 0;
};

// A destination port accelerated on `line`.
struct AccPortLineEntry {
    std::uint16_t port = 0;
    std::uint16_t line = 0;
};

// The scrambling kind of relayed TCP data to a destination port.
struct PortEncryptEntry {
    std::uint16_t port = 0;
    std::uint8_t encrypt_type = 0;
};

// Queries for these domain patterns are accelerated on `line` and answered by
// the given DNS server.
struct DnsAccEntry {
    std::uint32_t dns_server_ip = 0;
    std::uint16_t dns_server_port = 0;
    std::vector<std::string> domain;
    std::uint16_t line = 0;
};

// The DNS server a decided query goes to.
struct DnsServerAddr {
    std::uint32_t ip = 0;    // network order
    std::uint16_t port = 0;  // host order
};

// The configuration of one process as built from the data model.
struct ProcessAccConfig {
    bool acc_udp = false;
    bool acc_tcp = false;
    std::vector<AccAddrEntry> tcp_pass_ip;
    std::vector<AccAddrEntry> udp_pass_ip;
    std::vector<std::uint16_t> tcp_acc_port;
    std::vector<std::uint16_t> udp_acc_port;
    std::vector<std::uint16_t> tcp_pass_port;
    std::vector<std::uint16_t> udp_pass_port;
    std::vector<PassDomainEntry> pass_domain;
    std::vector<AccDomainLineEntry> acc_domain_line;
    std::vector<AccIpLineEntry> acc_ip_line;
    std::vector<AccPortLineEntry> acc_port_line;
    std::vector<PortEncryptEntry> tcp_port_encrypt_type;
    std::uint32_t area_game_id = 0;
    std::string game_name;
    std::string str_process_name;  // "other" for the default
    std::uint16_t acc_line_type = 0;
    std::uint16_t tcp_acc_line_type = 0;
    std::uint16_t udp_acc_line_type = 0;
    std::uint16_t icmp_acc_line_type = 0;
    bool tcp_use_dns_result_get_domain = true;
    std::vector<DnsAccEntry> dns_acc_info;
    bool acc_icmp = false;
    std::vector<AccAddrEntry> icmp_acc_ip;

    // game_name + "+" + str_process_name: names the flow's game and process
    // to the relay server.
    std::string relay_tag() const;
    // Adds every non-zero line the rules use to `lines`.
    void collect_lines(std::set<std::uint16_t>& lines) const;
};

// The rules of one process in force for the running acceleration: its
// configuration and the acceleration's control protocol, whose table gives
// each line's relay server. Only read once built; safe on any thread.
struct ProcessAccRule : ProcessAccConfig {
    std::shared_ptr<server_protocol> protocol;

    ProcessAccRule() = default;
    // Takes every field of the configuration and the link. Always 0.
    int load(ProcessAccConfig config, std::shared_ptr<server_protocol> link);
};

// Each decision returns true to accelerate, with the line in *line; false to
// send directly (*line is then meaningless).

// A new TCP connection; domain may be empty.
bool decide_tcp_flow(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                     std::string_view domain, std::uint16_t* line);
bool decide_tcp_acc(const ProcessAccConfig& rule, std::string_view domain, std::uint32_t dst_ip,
                    std::uint16_t dst_port, std::uint16_t* line);
// A UDP datagram.
bool decide_udp_acc(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                    std::uint16_t* line);
// A DNS query for `domain`. *dns is written only when a dns_acc_info entry
// decides; the caller sets it to 0:0 first.
bool decide_domain_acc(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t dst_port,
                       std::uint16_t* line, DnsServerAddr* dns, std::string_view domain);
// An ICMP echo request.
bool decide_icmp_flow(const ProcessAccConfig& rule, std::uint32_t dst_ip, std::uint16_t* line);

// 0 when the name matches the pattern, -1 otherwise (also for a null text).
// The name's ASCII letters are lowered, the pattern is taken as stored; a
// '*' stands for one or more characters where it ends the pattern and for
// any run of characters before a further segment, whose first occurrence is
// taken without going back.
int match_wildcard(const char* pattern, const char* name);
int match_wildcard(std::string_view pattern, std::string_view name);

// True when the destination (network order) lies in 10.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_destination(std::uint32_t ip);

// Order of process names with ASCII letters compared in lower case; names
// differing only in letter case are equivalent.
struct ci_less {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
