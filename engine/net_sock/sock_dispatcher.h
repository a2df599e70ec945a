// The engine's flow dispatcher: every captured flow reaches it as a local
// socket opened by a transfer_header; it decides by owner and destination
// whether the flow goes to a relay line or straight to its destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class sock_dispatcher {
public:
    // The engine's own name lookup: one A query to each resolver (the setting
    // "dns_resolvers", default 114.114.114.114, 114.114.115.115, 8.8.4.4;
    // port 53) from a socket bound to bind_ip (network order); the addresses of
    // the first usable answer, in answer order. Empty when nothing was found
    // within 500 ms of the last datagram, or at once for a name too long to send.
    static std::vector<std::string> domain_resovle(std::uint32_t bind_ip,
                                                   const std::string& domain);
};

// The resolvers of domain_resovle as network-order IPv4 addresses, read from
// the setting "dns_resolvers" (comma-separated dotted addresses; an entry that
// is not an address is skipped; unset or no usable entry: the built-in three).
std::vector<std::uint32_t> dns_resolver_addresses();

// The A query domain_resovle sends for domain, or empty when the name cannot
// be sent (over 237 characters, or a label over 63 bytes).
std::vector<std::uint8_t> build_dns_query(std::uint16_t id, const std::string& domain);
