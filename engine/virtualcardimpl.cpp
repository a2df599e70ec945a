/*
 * Configures Linux routing around the virtual adapter through the platform's rtnetlink wrappers,
 * falling back to the elevated `ip route` program when a route call fails. Host routes and the 255
 * tunnel /8 routes share one remembered metric that iSubAddRoute searches upward and stores, and a
 * test can swap the route back end. Policy routing puts two extra tables and their rules in front
 * of the main table, and a netfilter table on the adapter drops other users' packets.
 * delete_tunnel_routes and remove_own_routes take down the filter, then the policy routing, then
 * the routes. Adapter lookup reads link kinds and aliases to find TAP devices and write their spec
 * text.
 */
#include "engine/virtualcardimpl.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/dns_config.h"
#include "engine/elevated_run.h"
#include "engine/net_sock/addrprocessmgr.h"
#include "platform/netlink.h"
#include "platform/nft_filter.h"
#include "platform/win_errors.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_text.h"

namespace {

// The metric search starts at 5 and rises by 4 while below 10000, so the metrics tried are 5, 9,
// 13, and so on up to 9997.
constexpr std::uint32_t kFirstMetric = 5;
constexpr std::uint32_t kMetricLimit = 10000;
constexpr std::uint32_t kMetricStep = 4;
constexpr const char* kTunnelGateway = "10.6.6.1";
constexpr const char* kTunnelAddress = "10.6.6.8";
// The DNS server both adapter modes give the adapter's link.
constexpr const char* kAdapterDnsServer = "8.8.8.8";
// The policy routing's tables, and the priorities of their rules (before the
// main table's rule at 32766).
constexpr std::uint32_t kPhysicalTable = 2661;
// add_policy_routing gives this table only the on-link route through kTunnelGateway on the
// adapter.
constexpr std::uint32_t kTunnelTable = 2662;
// Every user's sockets but the acting user's: first the main table without
// its routes of /8 or shorter (the tunnel's /8 routes and the default; the
// networks of the links and host routes stay), then the physical table. So
// the kernel never routes another user's (or root's) traffic into the
// adapter.
constexpr std::uint32_t kOthersMainPriority = 2664;
constexpr std::uint32_t kOthersPhysicalPriority = 2665;
// This is the suppress length of the others' main-table rule, the same /8 as each tunnel route.
constexpr int kTunnelPrefix = 8;

// Shared by all calls and threads, this is the last metric that worked and the start of the next
// search.
std::atomic<std::uint32_t> g_metric{kFirstMetric};
// When this is null, each iSubAddRoute call builds a NetlinkRouteBackend of its own on the stack.
std::atomic<RouteBackend*> g_backend{nullptr};

// Returns the address in network order, as inet_pton stores it. Unparsable text yields 0 and, when
// ok is given, false, so a caller that accepts 0 as a value must check ok.
std::uint32_t parse(const std::string& text, bool* ok = nullptr) {
    in_addr a{};
    const bool good = inet_pton(AF_INET, text.c_str(), &a) == 1;
    if (ok)
        *ok = good;
    return good ? a.s_addr : 0;
}

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The prefix length of a contiguous mask (network order), or -1.
int mask_prefix(std::uint32_t mask) {
    const std::uint32_t m = ntohl(mask);
    const int prefix = __builtin_popcount(m);
    const std::uint32_t expected = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return m == expected ? prefix : -1;
}

// Returns empty when no link has the index, as for index 0 or a removed adapter; ip_route_args
// then leaves out dev.
std::string link_name(std::uint32_t if_index) {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(if_index, name) ? std::string(name) : std::string();
}

// Type 3 (gateway on the link) becomes onlink, and any other type, 4 included, becomes a plain
// gateway route. A non-contiguous mask gives prefix -1.
plat::Ipv4Route route_of(const RouteRow& row) {
    plat::Ipv4Route r;
    r.destination = row.destination;
    r.prefix = mask_prefix(row.mask);
    r.gateway = row.gateway;
    r.if_index = row.if_index;
    r.priority = row.metric;
    r.onlink = row.type == 3;
    return r;
}

// The route program with the arguments of one route (never through a shell).
std::vector<std::string> ip_route_args(const char* verb, const plat::Ipv4Route& r) {
    std::vector<std::string> argv = {"ip", "route", verb,
                                     dotted(r.destination) + "/" + std::to_string(r.prefix)};
    if (r.gateway) {
        argv.push_back("via");
        argv.push_back(dotted(r.gateway));
    }
    const std::string dev = link_name(r.if_index);
    if (!dev.empty()) {
        argv.push_back("dev");
        argv.push_back(dev);
    }
    if (r.onlink)
        argv.push_back("onlink");
    // Metric, table and protocol are always passed, so the program's route carries the table and
    // protocol that delete_matching callers and remove_own_routes select on.
    argv.insert(argv.end(), {"metric", std::to_string(r.priority), "table", std::to_string(r.table),
                             "proto", std::to_string(r.protocol)});
    return argv;
}

// Deletes the rows that match; a failed deletion is printed and handed to the
// route program. The result of the last deletion tried, -1 when the table
// cannot be read.
template <class Match>
int delete_matching(Match match) {
    std::vector<plat::Ipv4Route> routes;
    if (plat::list_ipv4_routes(routes) != 0) {
        std::printf("getIpForwardTable failed.\n");
        std::fflush(stdout);
        return -1;
    }
    int result = 0;
    for (const plat::Ipv4Route& r : routes) {
        if (!match(r))
            continue;
        const std::uint32_t err = plat::delete_ipv4_route(r);
        result = static_cast<int>(err);
        if (err) {
            std::printf("DeleteIpForwardEntry failed ret=%d, GetLastError=%u\n",
                        static_cast<int>(err), plat::get_last_error());
            std::fflush(stdout);
            // The fallback's own outcome is not checked; result keeps the rtnetlink error.
            engine::run_elevated(ip_route_args("del", r));
        }
    }
    return result;
}

// The rules that keep every socket not of `acting` out of the adapter.
std::vector<plat::Ipv4Rule> others_rules(uid_t acting) {
    plat::Ipv4Rule main;
    main.priority = kOthersMainPriority;
    main.table = plat::kMainTable;
    main.protocol = plat::kOwnRouteProtocol;
    main.uids = true;
    main.not_uids = true;
    main.uid_first = main.uid_last = acting;
    main.suppress_prefix = kTunnelPrefix;
    // The physical rule keeps the uid match and protocol of the main-table rule but drops the
    // suppression, so the whole physical table applies.
    plat::Ipv4Rule physical = main;
    physical.priority = kOthersPhysicalPriority;
    physical.table = kPhysicalTable;
    physical.suppress_prefix = -1;
    return {main, physical};
}

// Recognises what add_policy_routing installs: any rule pointing at its two tables (the others'
// physical rule among them), and the others' main-table rule, matched by protocol, priority and
// table together because the main table alone would also match rules that are not ours.
bool own_rule(const plat::Ipv4Rule& r) {
    if (r.table == kPhysicalTable || r.table == kTunnelTable)
        return true;
    return r.protocol == plat::kOwnRouteProtocol && r.priority == kOthersMainPriority &&
           r.table == plat::kMainTable;
}

// An identical route that already exists counts as added, so leftover policy routes do not block a
// new setup.
std::uint32_t add_policy_route(const plat::Ipv4Route& r) {
    std::uint32_t err = plat::add_ipv4_route(r);
    return err == plat::kErrorObjectAlreadyExists ? 0 : err;
}

// Removes any earlier policy routing first, so a second call rebuilds the setup rather than
// stacking on it. Each add step runs only while err is 0. The first failure skips the rest, the
// partial setup is removed again, and the result is -1.
int add_policy_routing(std::uint32_t tunnel_index, const LocalNetRecord& physical) {
    remove_policy_routing();
    bool ok_addr = false;
    bool ok_gw = false;
    const std::uint32_t address = parse(physical.address, &ok_addr);
    const std::uint32_t gateway = parse(physical.gateway, &ok_gw);
    // An unparsable address or gateway, or index 0, refuses the setup before anything is added.
    if (!ok_addr || !ok_gw || physical.if_index == 0) {
        LOG_ERROR("policy routing: physical adapter %s gateway %s if_index:%u is not usable",
                  physical.address.c_str(), physical.gateway.c_str(), physical.if_index);
        return -1;
    }
    std::vector<plat::Ipv4Route> routes;
    std::uint32_t err = plat::list_ipv4_routes(routes);
    // The physical table: the link's own networks, then its gateway.
    for (const plat::Ipv4Route& r : routes) {
        if (err)
            break;
        if (r.table == plat::kMainTable && r.if_index == physical.if_index &&
            r.protocol == RTPROT_KERNEL && r.gateway == 0 && r.type == RTN_UNICAST) {
            plat::Ipv4Route copy = r;
            copy.table = kPhysicalTable;
            copy.protocol = plat::kOwnRouteProtocol;
            copy.priority = 0;
            err = add_policy_route(copy);
        }
    }
    // Adds the physical table's route through the physical gateway on its link; the fields not set
    // keep the Ipv4Route defaults.
    plat::Ipv4Route phys_default;
    phys_default.table = kPhysicalTable;
    phys_default.gateway = gateway;
    phys_default.if_index = physical.if_index;
    if (!err)
        err = add_policy_route(phys_default);
    // onlink lets the kernel take kTunnelGateway as the next hop on the adapter without checking
    // it against the link's networks.
    plat::Ipv4Route tun_default;
    tun_default.table = kTunnelTable;
    tun_default.gateway = parse(kTunnelGateway);
    tun_default.if_index = tunnel_index;
    tun_default.onlink = true;
    if (!err)
        err = add_policy_route(tun_default);
    if (!err)
        err = plat::add_ipv4_rule(plat::Ipv4Rule{kPhysicalTable, kPhysicalTable, address, 32});
    if (!err)
        err = plat::add_ipv4_rule(
            plat::Ipv4Rule{kTunnelTable, kTunnelTable, parse(kTunnelAddress), 32});
    // The acting uid is read at setup time, so the others' rules follow a new acting user only
    // after a new setup.
    const uid_t acting = AddrProcessMgr::instance().acting_uid();
    for (plat::Ipv4Rule others : others_rules(acting)) {
        if (!err)
            err = plat::add_ipv4_rule(others);
    }
    if (err) {
        LOG_ERROR("policy routing error:%u", err);
        remove_policy_routing();
        return -1;
    }
    LOG_INFO("policy routing from %s through %s if_index:%u", physical.address.c_str(),
             physical.gateway.c_str(), physical.if_index);
    LOG_INFO("policy routing: sockets of users other than %u never enter the adapter",
             static_cast<unsigned>(acting));
    return 0;
}

// The description of a TAP layer device: the text after the hardware id in
// its alias, else "TAP adapter <name>".
bool tap_device(const plat::LinkEntry& link, std::string& hardware_id, std::string& description) {
    // Only tun links with an alias count, and the hardware id is the alias up to the first blank.
    // Alias "tap0901 My Card" on tun0 gives id "tap0901" and description "My Card"; alias
    // "tap0901" alone gives "TAP adapter tun0".
    if (link.kind != "tun" || link.alias.empty())
        return false;
    const std::size_t blank = link.alias.find(' ');
    hardware_id = link.alias.substr(0, blank);
    description = blank == std::string::npos ? "" : link.alias.substr(blank + 1);
    if (description.empty())
        description = "TAP adapter " + link.name;
    return true;
}

}  // namespace

// Adds the route. If it already exists, looks for the row with the same table, destination, prefix
// and priority. A match with the same link and gateway reports kErrorObjectAlreadyExists, meaning
// this very route; any other match reports kErrorBadArguments, so iSubAddRoute moves to the next
// metric. If the table cannot be read or no row matches, the original error is returned.
std::uint32_t NetlinkRouteBackend::create_route(const RouteRow& row) {
    const plat::Ipv4Route route = route_of(row);
    const std::uint32_t err = plat::add_ipv4_route(route);
    if (err != plat::kErrorObjectAlreadyExists)
        return err;
    // A route holds this destination and metric: ours when it goes the same
    // way, else another's, whose metric we must not take.
    std::vector<plat::Ipv4Route> routes;
    if (plat::list_ipv4_routes(routes) != 0)
        return err;
    for (const plat::Ipv4Route& r : routes) {
        if (r.table == route.table && r.destination == route.destination &&
            r.prefix == route.prefix && r.priority == route.priority) {
            const bool same = r.if_index == route.if_index && r.gateway == route.gateway;
            plat::set_last_error(same ? plat::kErrorObjectAlreadyExists : plat::kErrorBadArguments);
            return plat::get_last_error();
        }
    }
    return err;
}

bool host_route_allowed(std::uint32_t destination) {
    const std::uint32_t a = ntohl(destination);
    const std::uint32_t first = a >> 24;
    return first != 0 && first != 127 && (a >> 28) != 0xE && a != 0xFFFFFFFFu;
}

// Parses and validates the input, then tries metrics from the remembered one. At each metric it
// asks for a gateway route (type 4) and, on any failure, a direct one (type 3).
int VirtualCardImpl::iSubAddRoute(const std::string& destination, const std::string& mask,
                                  std::uint32_t if_index, const std::string& gateway) {
    bool ok_dst = false;
    bool ok_mask = false;
    bool ok_gw = false;
    RouteRow row;
    row.destination = parse(destination, &ok_dst);
    row.mask = parse(mask, &ok_mask);
    row.gateway = parse(gateway, &ok_gw);
    row.if_index = if_index;
    if (!ok_dst || !ok_mask || !ok_gw || mask_prefix(row.mask) < 0) {
        LOG_ERROR("Invalid parameter.");
        return -1;
    }
    if (mask_prefix(row.mask) == 32 && !host_route_allowed(row.destination)) {
        LOG_ERROR("no host route is made for %s", destination.c_str());
        return -1;
    }
    RouteBackend* backend = g_backend.load();
    NetlinkRouteBackend system;
    if (!backend)
        backend = &system;
    std::uint32_t result = plat::kErrorBadArguments;
    // kErrorBadArguments means another route holds this metric, so the next metric is tried; any
    // other error ends the search. With 5 remembered, 5 held by a foreign route and 9 free, the
    // route is made at 9 and 9 becomes the start for later calls.
    for (std::uint32_t m = g_metric.load(); m < kMetricLimit; m += kMetricStep) {
        row.metric = m;
        row.type = 4;
        result = backend->create_route(row);
        if (result != 0) {
            row.type = 3;
            result = backend->create_route(row);
        }
        if (result == 0) {
            g_metric.store(m);
            LOG_INFO("Gateway changed successfully");
            return 0;
        }
        if (result != plat::kErrorBadArguments)
            break;
    }
    // The same route was already there, which counts as success but leaves the remembered metric
    // unchanged. A search that ran out of metrics ends here with kErrorBadArguments and is logged
    // as an error.
    if (result == plat::kErrorObjectAlreadyExists) {
        LOG_INFO("Gateway changed successfully");
        return 0;
    }
    if (result == plat::kErrorInvalidParameter)
        LOG_ERROR("Invalid parameter.");
    else if (result == plat::kErrorAccessDenied)
        LOG_ERROR("ERROR_ACCESS_DENIED\n");
    else
        LOG_ERROR("Error: %d, GetLastError=%u", static_cast<int>(result), plat::get_last_error());
    return -1;
}

std::uint32_t VirtualCardImpl::remembered_metric() {
    return g_metric.load();
}

void VirtualCardImpl::set_remembered_metric(std::uint32_t metric) {
    g_metric.store(metric);
}

// Stores the pointer without taking ownership, so the back end must outlive every call until it is
// set back to nullptr.
void VirtualCardImpl::set_route_backend(RouteBackend* backend) {
    g_backend.store(backend);
}

int add_tunnel_routes(std::uint32_t if_index, const LocalNetRecord& physical) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    const std::uint32_t mask = parse("255.0.0.0");
    for (int n = 1; n <= 255; ++n) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.0.0.0", n);
        pairs.emplace_back(parse(text), mask);
    }
    if (if_index == 0xFFFFFFFFu)
        return -1;
    // The engine's own traffic keeps to the physical adapter before the
    // tunnel takes everything else.
    const int policy = add_policy_routing(if_index, physical);
    const int routes = add_routes(pairs, if_index);
    return policy == 0 && routes == 0 ? 0 : -1;
}

int add_routes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
               std::uint32_t if_index) {
    if (if_index == 0xFFFFFFFFu)
        return -1;
    for (const auto& [destination, mask] : pairs) {
        // A pair that iSubAddRoute cannot make is added through the elevated ip route program,
        // with the remembered metric and onlink. That fallback's outcome is not checked, so any
        // valid index returns 0.
        if (VirtualCardImpl::iSubAddRoute(dotted(destination), dotted(mask), if_index,
                                          kTunnelGateway) == 0)
            continue;
        plat::Ipv4Route r;
        r.destination = destination;
        r.prefix = mask_prefix(mask);
        r.gateway = parse(kTunnelGateway);
        r.if_index = if_index;
        r.priority = VirtualCardImpl::remembered_metric();
        r.onlink = true;
        engine::run_elevated(ip_route_args("add", r));
    }
    return 0;
}

int delete_host_routes(const std::set<std::uint32_t>& hosts, const LocalNetRecord& physical) {
    // The gateway is parsed without a check; an unparsable one gives 0, and then only rows without
    // a gateway match.
    const std::uint32_t gateway = parse(physical.gateway);
    return delete_matching([&](const plat::Ipv4Route& r) {
        return r.table == plat::kMainTable && r.prefix == 32 && hosts.count(r.destination) &&
               r.gateway == gateway && r.if_index == physical.if_index &&
               r.protocol == plat::kOwnRouteProtocol;
    });
}

int add_adapter_filter(std::uint32_t if_index) {
    plat::AdapterFilter filter;
    filter.if_index = if_index;
    filter.acting_uid = AddrProcessMgr::instance().acting_uid();
    // resolved asks the DNS server set on the adapter's link from a socket
    // of its own user bound to the link; those queries go on (the engine
    // sends them direct).
    const std::optional<uid_t> resolver = engine::resolved_uid();
    // No pass is added when resolved's uid is unknown, or when it runs as the acting user, whose
    // packets the filter lets through anyway.
    if (resolver && *resolver != filter.acting_uid)
        filter.passes.push_back(plat::FilterPass{*resolver, parse(kAdapterDnsServer), 53});
    // err is an errno value, so it is logged through strerror.
    const int err = plat::add_adapter_filter(filter);
    if (err) {
        LOG_ERROR("adapter filter on if_index:%u cannot be made: %s (errno %d)", if_index,
                  std::strerror(err), err);
        return -1;
    }
    if (resolver && *resolver != filter.acting_uid)
        LOG_INFO(
            "adapter filter: packets of users other than %u never leave through if_index:%u "
            "(resolved's user %u to %s port 53 aside)",
            static_cast<unsigned>(filter.acting_uid), if_index, static_cast<unsigned>(*resolver),
            kAdapterDnsServer);
    else
        LOG_INFO("adapter filter: packets of users other than %u never leave through if_index:%u",
                 static_cast<unsigned>(filter.acting_uid), if_index);
    return 0;
}

int remove_adapter_filter() {
    // Existence is read first only so that a removal that really happened gets logged; the removal
    // itself runs either way.
    const bool there = plat::adapter_filter_exists();
    const int err = plat::remove_adapter_filter();
    if (err) {
        LOG_ERROR("adapter filter cannot be removed: %s (errno %d)", std::strerror(err), err);
        return -1;
    }
    if (there)
        LOG_INFO("adapter filter removed");
    return 0;
}

int delete_tunnel_routes(std::uint32_t if_index) {
    // The filter and policy routing go first, and their results do not enter the return value.
    remove_adapter_filter();
    remove_policy_routing();
    // Index 0 names no link: rows without one (blackhole, unreachable) are
    // never the adapter's.
    return delete_matching([&](const plat::Ipv4Route& r) {
        return if_index != 0 && r.table == plat::kMainTable && r.if_index == if_index &&
               r.protocol != RTPROT_KERNEL && r.type == RTN_UNICAST;
    });
}

// Deletes every rule own_rule recognises, carrying on after a failed deletion, then every route of
// the two tables. Any failure, or a rule list that cannot be read, makes the result -1.
int remove_policy_routing() {
    std::vector<plat::Ipv4Rule> rules;
    int result = 0;
    if (plat::list_ipv4_rules(rules) == 0) {
        for (const plat::Ipv4Rule& rule : rules) {
            if (!own_rule(rule))
                continue;
            if (std::uint32_t err = plat::delete_ipv4_rule(rule)) {
                LOG_ERROR("delete policy rule %u error:%u", rule.priority, err);
                result = -1;
            }
        }
    } else {
        result = -1;
    }
    if (delete_matching([](const plat::Ipv4Route& r) {
            return r.table == kPhysicalTable || r.table == kTunnelTable;
        }) != 0)
        result = -1;
    return result;
}

void remove_own_routes() {
    remove_adapter_filter();
    remove_policy_routing();
    // Unlike delete_tunnel_routes, this matches by our protocol in the main table on any link, so
    // it needs no interface index.
    delete_matching([](const plat::Ipv4Route& r) {
        return r.protocol == plat::kOwnRouteProtocol && r.table == plat::kMainTable;
    });
}

std::uint32_t set_adapter_address(const std::string& adapter, const std::string& address,
                                  const std::string& mask, const std::string& gateway) {
    bool ok_addr = false;
    bool ok_mask = false;
    bool ok_gw = false;
    const std::uint32_t a = parse(address, &ok_addr);
    const std::uint32_t m = parse(mask, &ok_mask);
    const std::uint32_t g = parse(gateway, &ok_gw);
    const int prefix = ok_mask ? mask_prefix(m) : -1;
    if (!ok_addr || !ok_gw || prefix <= 0 || (a & m) != (g & m)) {
        LOG_ERROR("set adapter address %s mask %s gateway %s: not valid", address.c_str(),
                  mask.c_str(), gateway.c_str());
        return plat::kErrorInvalidParameter;
    }
    const unsigned index = if_nametoindex(adapter.c_str());
    if (index == 0) {
        LOG_ERROR("set adapter address: no adapter %s", adapter.c_str());
        return plat::kErrorNotFound;
    }
    std::uint32_t err = plat::add_ipv4_address(index, a, prefix);
    // An address already present counts as set, so a repeat call still brings the link up.
    if (err == plat::kErrorObjectAlreadyExists)
        err = 0;
    if (!err)
        err = plat::set_link_up(index);
    if (err)
        LOG_ERROR("set adapter address %s on %s error:%u", address.c_str(), adapter.c_str(), err);
    return err;
}

std::uint32_t set_adapter_dns(const std::string& adapter, const std::string& dns_server) {
    return engine::set_link_dns(adapter, dns_server);
}

std::vector<NetClassDevice> list_tap_adapters(const std::string& hardware_id) {
    std::vector<NetClassDevice> out;
    std::vector<plat::LinkEntry> links;
    // A link list that cannot be read gives an empty result, the same as finding no adapter.
    if (plat::list_links(links) != 0)
        return out;
    for (const plat::LinkEntry& link : links) {
        std::string id;
        std::string description;
        if (tap_device(link, id, description) && util::iequals(id, hardware_id))
            out.push_back(NetClassDevice{link.name, description});
    }
    return out;
}

int lookup_adapter_addresses(std::string& connection_name, std::uint32_t& if_index,
                             const std::string& description) {
    std::vector<plat::LinkEntry> links;
    if (plat::list_links(links) != 0)
        return -1;
    for (const plat::LinkEntry& link : links) {
        std::string id;
        std::string text;
        // Non-TAP links get a description built from kind, driver and bus, so a physical adapter
        // can be found by its description too; the first match wins.
        if (!tap_device(link, id, text)) {
            std::string driver;
            std::string bus;
            plat::link_driver(link.name, driver, bus);
            text = engine::link_description(link.kind, driver, bus);
        }
        if (util::iequals(text, description)) {
            connection_name = link.name;
            if_index = link.index;
            return 0;
        }
    }
    return -1;
}

int VirtualCardImpl::iGetAdapterInfo(char (&spec)[200], std::string& connection_name,
                                     std::uint32_t& if_index, const std::string& description) {
    // On a failed lookup, spec is left unchanged and the write is skipped.
    if (lookup_adapter_addresses(connection_name, if_index, description) != 0) {
        LOG_ERROR("not find register virtual card info");
        return -1;
    }
    return write_tap_spec(spec, connection_name);
}

int write_tap_spec(char (&spec)[200], const std::string& connection_name) {
    const std::uint32_t local = parse(kTunnelAddress);
    const std::uint32_t mask = parse("255.255.255.0");
    const int n =
        std::snprintf(spec, sizeof spec, "%s:%s:%s:%s:%s", "tap0901", connection_name.c_str(),
                      dotted(local).c_str(), dotted(local & mask).c_str(), dotted(mask).c_str());
    // snprintf returns the length it would have written, so n >= 200 means the text was cut short.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof spec) {
        spec[0] = '\0';
        LOG_ERROR("virtual card spec of %s does not fit %zu bytes", connection_name.c_str(),
                  sizeof spec);
        return -1;
    }
    return 0;
}
