// The network configuration around the virtual adapter: its address and DNS
// server, the 255 tunnel routes with the policy routing that keeps the
// engine's own traffic on the physical adapter, host routes through the
// physical gateway and their removal, and the lookup of the TAP layer's
// adapters (TUN links tagged with the hardware id as their alias).
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/local_network.h"

// One route row to create (addresses network order).
struct RouteRow {
    std::uint32_t destination = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint32_t if_index = 0;
    std::uint32_t type = 4;  // 4 indirect (through the gateway), 3 direct (gateway on the link)
    std::uint32_t metric = 0;
};

// Where routes are created; the system's routing table unless a test sets
// another one.
class RouteBackend {
public:
    virtual ~RouteBackend() = default;
    // 0, kErrorObjectAlreadyExists when this very route exists,
    // kErrorBadArguments when another route holds its metric, or the error
    // value of another failure.
    virtual std::uint32_t create_route(const RouteRow& row) = 0;
};

// The system's table through rtnetlink, in the main table, marked as ours.
class NetlinkRouteBackend : public RouteBackend {
public:
    std::uint32_t create_route(const RouteRow& row) override;
};

class VirtualCardImpl {
public:
    // Creates the route, searching the metric from the remembered one (see
    // the metric search); host routes (mask /32) are never made for 0/8,
    // 127/8, 224/4 and 255.255.255.255. 0 when the route exists afterwards,
    // -1 otherwise (logged).
    static int iSubAddRoute(const std::string& destination, const std::string& mask,
                            std::uint32_t if_index, const std::string& gateway);

    // Finds the adapter with this description and writes the TAP spec text
    // "tap0901:<connection name>:10.6.6.8:10.6.6.0:255.255.255.0" into spec.
    // 0, or -1 (logged) when no adapter has the description or the text does
    // not fit the 200 bytes.
    static int iGetAdapterInfo(char (&spec)[200], std::string& connection_name,
                               std::uint32_t& if_index, const std::string& description);

    // The remembered metric (starts at 5).
    static std::uint32_t remembered_metric();
    static void set_remembered_metric(std::uint32_t metric);
    // Tests: another route back end (nullptr: the system's).
    static void set_route_backend(RouteBackend* backend);
};

// Writes the TAP spec text for the connection name into spec. 0, or -1
// (logged, spec emptied) when it does not fit.
int write_tap_spec(char (&spec)[200], const std::string& connection_name);

// A TAP layer device: {instance id, description}.
struct NetClassDevice {
    std::string instance_id;
    std::string description;
};

// Host routes are not made for these destinations (network order).
bool host_route_allowed(std::uint32_t destination);

// The 255 pairs N.0.0.0/255.0.0.0, with the policy routing for the physical
// record (see docs/design.md). 0, or -1 when the interface index is
// 0xFFFFFFFF or the policy routing could not be set up (logged).
int add_tunnel_routes(std::uint32_t if_index, const LocalNetRecord& physical);
// Adds the pairs {destination, mask} through 10.6.6.1 on the interface, the
// `ip route` program as fallback. -1 when the index is 0xFFFFFFFF, else 0.
int add_routes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
               std::uint32_t if_index);
// Deletes our host routes: the /32 rows to a destination of the set through
// the physical record's gateway and interface. Result of the last deletion
// tried (0 when none), -1 when the table cannot be read.
int delete_host_routes(const std::set<std::uint32_t>& hosts, const LocalNetRecord& physical);
// Deletes every route on the interface (the kernel's own routes of its
// addresses stay with them), the policy routing and the adapter's filter. As
// delete_host_routes.
int delete_tunnel_routes(std::uint32_t if_index);
// The adapter's netfilter table (platform/nft_filter.h): the kernel drops
// every packet leaving through the adapter from a socket of a user other
// than the acting one, but resolved's queries for the adapter's DNS server.
// 0, or -1 (logged with the kernel's errno) when it cannot be made.
int add_adapter_filter(std::uint32_t if_index);
// Removes that table (logged when it cannot be). 0 or -1.
int remove_adapter_filter();
// Removes the policy rules and tables; 0 or -1 (logged).
int remove_policy_routing();
// After a crash: removes every route marked as ours, the policy routing and
// the adapter's filter.
void remove_own_routes();

// The adapter's address with its mask, the link brought up; the gateway must
// lie in the address's network. 0, or the error value (logged).
std::uint32_t set_adapter_address(const std::string& adapter, const std::string& address,
                                  const std::string& mask, const std::string& gateway);
// The adapter's DNS server (engine/dns_config.h). 0 or the error value.
std::uint32_t set_adapter_dns(const std::string& adapter, const std::string& dns_server);

// The TAP layer's devices whose hardware id (the link's alias) equals
// hardware_id ignoring ASCII case, in index order.
std::vector<NetClassDevice> list_tap_adapters(const std::string& hardware_id);
// The first link, in index order, whose description equals the text ignoring
// ASCII case: its name (the connection name) and index. 0 or -1.
int lookup_adapter_addresses(std::string& connection_name, std::uint32_t& if_index,
                             const std::string& description);
