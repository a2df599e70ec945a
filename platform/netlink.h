// IPv4 links, addresses, routes and policy rules over rtnetlink (libnl-route-3),
// the Linux layer of the IP Helper's adapter lists, address rows and routing
// table. Every call opens its own netlink socket, so it works on the network
// namespace of the calling thread.
//
// Results: functions returning std::uint32_t give 0 or the error value of
// platform/win_errors.h for the kernel's answer (errno mapped by
// error_from_errno; EEXIST is kErrorObjectAlreadyExists), also left as the
// thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// The protocol number that marks every route this system adds (rtm_protocol),
// so its own rows are told apart from the machine's and found after a crash.
constexpr std::uint8_t kOwnRouteProtocol = 211;
constexpr std::uint32_t kMainTable = 254;

struct LinkEntry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t arp_type = 0;  // ARPHRD_*
    std::uint32_t flags = 0;     // IFF_*
    std::string kind;            // link kind ("veth", "tun", "bridge" ...); empty for hardware
    std::string alias;           // the link's alias (IFLA_IFALIAS); empty when none
};

struct Ipv4Address {
    std::uint32_t index = 0;
    std::uint32_t address = 0;  // network order
    int prefix = 0;
};

struct Ipv4Route {
    std::uint32_t table = kMainTable;
    std::uint32_t destination = 0;  // network order
    int prefix = 0;
    std::uint32_t gateway = 0;  // network order, 0: none
    std::uint32_t if_index = 0;
    std::uint32_t priority = 0;  // the metric
    std::uint8_t protocol = kOwnRouteProtocol;
    std::uint8_t scope = 0;  // RT_SCOPE_*; only read from listings
    bool onlink = false;     // RTNH_F_ONLINK: the gateway is taken as on the link
    std::uint8_t type = 1;   // RTN_UNICAST; only read from listings
};

// What a policy rule does when it matches (FR_ACT_*).
constexpr std::uint8_t kRuleLookUpTable = 1;  // look the route up in `table`
constexpr std::uint8_t kRuleNothing = 3;      // nothing: the next rule is tried

struct Ipv4Rule {
    std::uint32_t priority = 0;
    std::uint32_t table = 0;
    std::uint32_t source = 0;  // network order
    int source_prefix = 0;
    std::uint8_t action = kRuleLookUpTable;
    std::string in_link;        // the incoming link's name (iif); empty: any
    std::uint8_t protocol = 0;  // who made the rule (FRA_PROTOCOL); 0: not given
    std::uint32_t mark = 0;     // fwmark (the whole mark compared); 0: not given
    // Sockets of the users uid_first..uid_last only (FRA_UID_RANGE), or, with
    // `not_uids`, of every other user; only when `uids` is set. Packets
    // without a socket count as the namespace's root. Not read from listings.
    bool uids = false;
    bool not_uids = false;
    std::uint32_t uid_first = 0;
    std::uint32_t uid_last = 0;
    // A route found in `table` with a prefix of this length or shorter is
    // passed over, and the next rule tried (FRA_SUPPRESS_PREFIXLEN); -1: none.
    // Not read from listings.
    int suppress_prefix = -1;
};

// The links of the namespace, in ascending index order. 0 or an error value.
std::uint32_t list_links(std::vector<LinkEntry>& out);
// Every IPv4 address, in the kernel's order (per link, primary first).
std::uint32_t list_ipv4_addresses(std::vector<Ipv4Address>& out);
// Every IPv4 route of every table (multipath routes give their first hop).
std::uint32_t list_ipv4_routes(std::vector<Ipv4Route>& out);
// Creates a route (fails with kErrorObjectAlreadyExists when a route with the
// same table, destination, prefix and priority exists).
std::uint32_t add_ipv4_route(const Ipv4Route& route);
// Deletes the route with exactly these table, destination, prefix, priority,
// gateway, interface and protocol.
std::uint32_t delete_ipv4_route(const Ipv4Route& route);
// Adds address/prefix to the link (kErrorObjectAlreadyExists when present).
std::uint32_t add_ipv4_address(std::uint32_t if_index, std::uint32_t address, int prefix);
// Sets the link up.
std::uint32_t set_link_up(std::uint32_t if_index);
std::uint32_t list_ipv4_rules(std::vector<Ipv4Rule>& out);
// Adds the rule (kErrorObjectAlreadyExists when one with the same fields is
// there).
std::uint32_t add_ipv4_rule(const Ipv4Rule& rule);
// Deletes the first rule that matches every field given (table, incoming
// link and protocol only when set).
std::uint32_t delete_ipv4_rule(const Ipv4Rule& rule);

// The identity of the calling thread's network namespace ("DEV:INODE" of
// its namespace file; "0" where that cannot be read).
std::string net_namespace_id();

// The driver name and bus text of a link (ethtool); false when it has none.
bool link_driver(const std::string& name, std::string& driver, std::string& bus_info);

}  // namespace plat
