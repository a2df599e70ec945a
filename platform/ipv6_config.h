// A link's IPv6 configuration over rtnetlink: its addresses and routes, listed
// and added again, and IPv6 policy rules. Every call opens its own netlink
// socket, so it works on the network namespace of the calling thread.
//
// Results: 0 or the error value of platform/win_errors.h for the kernel's
// answer (EEXIST is kErrorObjectAlreadyExists), also left as the thread's
// last error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink.h"

namespace plat {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The text form of an IPv6 address ("2001:db8::1").
std::string ipv6_text(const Ipv6Bytes& address);

struct Ipv6Address {
    std::uint32_t if_index = 0;
    Ipv6Bytes address{};
    int prefix = 0;
    std::uint32_t flags = 0;   // IFA_F_*
    std::uint32_t metric = 0;  // of its prefix route (IFA_RT_PRIORITY); 0: the kernel's
    // Who made it (IFA_PROTO, IFAPROT_*; 0 by hand); -1 where the kernel never
    // says (before Linux 5.18).
    int origin = -1;
    // Only read from listings: a point-to-point address (a peer given).
    bool peer = false;
};

struct Ipv6Route {
    std::uint32_t table = kMainTable;
    Ipv6Bytes destination{};
    int prefix = 0;
    bool has_gateway = false;
    Ipv6Bytes gateway{};
    std::uint32_t if_index = 0;  // 0: none (a multipath route, a nexthop object)
    std::uint32_t metric = 0;
    std::uint8_t protocol = 0;    // RTPROT_*
    std::uint8_t type = 1;        // RTN_UNICAST
    std::uint8_t preference = 0;  // RTA_PREF (ICMPV6_ROUTER_PREF_*; 0: medium)
    bool onlink = false;          // RTNH_F_ONLINK
    // Only read from listings.
    bool cloned = false;   // RTM_F_CLONED: a cache entry, not a route
    bool expires = false;  // it has a lifetime
    // It carries what the fields above do not: a source prefix, a preferred
    // source address, metrics (mtu ...), several next hops or a nexthop object.
    bool more = false;
};

// Every IPv6 address of the namespace.
std::uint32_t list_ipv6_addresses(std::vector<Ipv6Address>& out);
// Every IPv6 route of every table (cache entries excluded by the kernel).
std::uint32_t list_ipv6_routes(std::vector<Ipv6Route>& out);
// Adds the address without a lifetime, with its flags, prefix route metric
// and origin (kErrorObjectAlreadyExists when it is there).
std::uint32_t add_ipv6_address(const Ipv6Address& address);
// Adds the route (kErrorObjectAlreadyExists when it is there).
std::uint32_t add_ipv6_route(const Ipv6Route& route);

struct Ipv6Rule {
    std::uint32_t priority = 0;
    std::uint8_t action = kRuleNothing;  // FR_ACT_*
    std::uint32_t table = 0;
    std::string in_link;        // iif; empty: any
    std::uint8_t protocol = 0;  // FRA_PROTOCOL; 0: not given
    Ipv6Bytes source{};
    int source_prefix = 0;  // 0: any source (source not given)
    Ipv6Bytes destination{};
    int destination_prefix = 0;  // 0: any destination
    std::uint32_t mark = 0;      // fwmark; 0 with mask 0: not given
    std::uint32_t mark_mask = 0;
};

std::uint32_t list_ipv6_rules(std::vector<Ipv6Rule>& out);
// Adds the rule (kErrorObjectAlreadyExists when one with the same fields is
// there). The mask is given only when it is not 0.
std::uint32_t add_ipv6_rule(const Ipv6Rule& rule);
// Deletes the rule with exactly these fields.
std::uint32_t delete_ipv6_rule(const Ipv6Rule& rule);

}  // namespace plat
