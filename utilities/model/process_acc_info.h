// Per-process acceleration rules (ProcessAccInfo) and their element records.
// Records of the data model live in namespace `model`; see json_read.h for the
// reading rules every reader follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace model {

// An IPv4 network: address and mask in dotted decimal.
struct IpMask {
    std::string ip;
    std::string mask;
    bool operator==(const IpMask&) const = default;
};

// A domain pattern and a port (0: every port).
struct PortDomain {
    std::int32_t port = 0;
    std::string domain;
    bool operator==(const PortDomain&) const = default;
};

// A domain pattern, a port (0: every port) and a line (0: the area's line).
struct PortDomainLine {
    std::int32_t port = 0;
    std::string domain;
    std::int32_t line = 0;
    bool operator==(const PortDomainLine&) const = default;
};

// A destination network and its line. The mask comes before the address.
struct IpMaskLine {
    std::string mask;
    std::string ip;
    std::int32_t line = 0;
    bool operator==(const IpMaskLine&) const = default;
};

// A destination port and its line.
struct PortLine {
    std::int32_t port = 0;
    std::int32_t line = 0;
    bool operator==(const PortLine&) const = default;
};

// The scrambling kind of relayed TCP data to a destination port.
struct PortEncryptType {
    std::int32_t port = 0;
    std::int32_t encrypt_type = 0;
    bool operator==(const PortEncryptType&) const = default;
};

// The acceleration rules of one process.
struct ProcessAccInfo {
    bool acc_tcp = false;
    bool acc_udp = false;
    bool acc_icmp = false;
    std::vector<PortDomain> pass_domain;
    std::vector<PortDomainLine> acc_domain_line;
    std::vector<IpMaskLine> acc_ip_line;
    std::vector<PortLine> acc_port_line;
    std::vector<PortEncryptType> tcp_port_encrypt_type;
    bool udp_p2p = false;
    std::string str_process_name;  // "other": the rules of every process without its own
    std::vector<IpMask> icmp_acc_ip;
    std::int32_t tcp_acc_line_type = 0;
    std::int32_t udp_acc_line_type = 0;
    std::int32_t icmp_acc_line_type = 0;
    std::vector<IpMask> tcp_pass_ip;
    std::vector<IpMask> udp_pass_ip;
    std::vector<IpMask> tcp_acc_ip;
    std::vector<IpMask> udp_acc_ip;
    std::vector<std::int32_t> tcp_acc_port;
    std::vector<std::int32_t> udp_acc_port;
    std::vector<std::int32_t> tcp_pass_port;
    std::vector<std::int32_t> udp_pass_port;
    std::string start_param;
    bool tcp_use_dns_result_get_domain = true;
    bool operator==(const ProcessAccInfo&) const = default;
};

void from_json(const util::Json& j, IpMask& rec);
void from_json(const util::Json& j, PortDomain& rec);
void from_json(const util::Json& j, PortDomainLine& rec);
void from_json(const util::Json& j, PortEncryptType& rec);
// default_line: the line of rules and line types that leave theirs out (an
// area passes its acc_line_type modulo 65536; a process group passes 0).
void from_json(const util::Json& j, ProcessAccInfo& rec, std::uint16_t default_line = 0);

void to_json(util::Json& j, const IpMask& rec);
void to_json(util::Json& j, const PortDomain& rec);
void to_json(util::Json& j, const PortDomainLine& rec);
void to_json(util::Json& j, const IpMaskLine& rec);
void to_json(util::Json& j, const PortLine& rec);
void to_json(util::Json& j, const PortEncryptType& rec);
void to_json(util::Json& j, const ProcessAccInfo& rec);

}  // namespace model
