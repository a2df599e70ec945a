// Small address-to-text helpers of the engine.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// Dotted text of an IPv4 address given in network byte order ("10.0.0.1").
std::string inet_ntoa_string(std::uint32_t addr_net);
std::string inet_ntoa_string(in_addr addr);

// "%s:%hu": the address's dotted text and its port in host order.
std::string sockaddr_to_text(const sockaddr_in& addr);

// "%s:%hu" of an address (network byte order, or already dotted text) and a
// port already in host order.
std::string ip_port_to_text(std::uint32_t addr_net, std::uint16_t port);
std::string ip_port_to_text(std::string_view dotted, std::uint16_t port);

// True when the text splits at "." into exactly four parts, each one or more
// decimal digits with a value of at most 255.
bool is_ipv4_text(std::string_view text);

}  // namespace util
