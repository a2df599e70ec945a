#include "engine/local_network.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/netlink.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_text.h"

namespace engine {
namespace {

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Wireless when sysfs shows the link's wireless folders. The sysfs seen here
// belongs to the network namespace it was mounted for, so the link's index
// there must match too (else it is another namespace's link of the same name).
bool is_wireless(const std::string& name, std::uint32_t index) {
    const std::string base = "/sys/class/net/" + name;
    std::ifstream in(base + "/ifindex");
    std::uint32_t seen = 0;
    if (!(in >> seen) || seen != index)
        return false;
    return access((base + "/wireless").c_str(), F_OK) == 0 ||
           access((base + "/phy80211").c_str(), F_OK) == 0;
}

}  // namespace

std::string link_description(const std::string& kind, const std::string& driver,
                             const std::string& bus_info) {
    if (kind == "tun" || driver == "tun")
        return bus_info == "tap" ? "tap" : "tun";
    static const std::set<std::string> virtual_kinds = {
        "bridge", "dummy",  "ifb",   "vxlan",  "geneve", "wireguard",   "macvtap",  "vrf",
        "gretap", "erspan", "nlmon", "ipvlan", "vcan",   "openvswitch", "netdevsim"};
    if (!kind.empty() && virtual_kinds.count(kind))
        return "Virtual " + kind;
    if (driver == "vmnet")
        return "VMware vmnet";
    if (driver == "vboxnet")
        return "VirtualBox vboxnet";
    if (!driver.empty())
        return driver;
    if (!kind.empty())
        return kind;
    return "ethernet";
}

std::uint32_t list_system_adapters(std::vector<AdapterEntry>& out) {
    out.clear();
    std::vector<plat::LinkEntry> links;
    if (std::uint32_t err = plat::list_links(links))
        return err;
    std::vector<plat::Ipv4Address> addresses;
    if (std::uint32_t err = plat::list_ipv4_addresses(addresses))
        return err;
    std::vector<plat::Ipv4Route> routes;
    if (std::uint32_t err = plat::list_ipv4_routes(routes))
        return err;
    // Per link: its best default route of the main table.
    std::map<std::uint32_t, const plat::Ipv4Route*> defaults;
    for (const plat::Ipv4Route& r : routes) {
        if (r.table != plat::kMainTable || r.prefix != 0 || r.gateway == 0 || r.type != RTN_UNICAST)
            continue;
        auto it = defaults.find(r.if_index);
        if (it == defaults.end() || r.priority < it->second->priority)
            defaults[r.if_index] = &r;
    }
    for (const plat::LinkEntry& link : links) {
        if (!(link.flags & IFF_UP) || (link.flags & IFF_LOOPBACK))
            continue;
        AdapterEntry e;
        e.if_index = link.index;
        e.name = link.name;
        if (link.arp_type == ARPHRD_ETHER)
            e.type = is_wireless(link.name, link.index) ? kAdapterWifi : kAdapterEthernet;
        std::string driver;
        std::string bus;
        plat::link_driver(link.name, driver, bus);
        e.description = link_description(link.kind, driver, bus);
        e.address = "0.0.0.0";
        for (const plat::Ipv4Address& a : addresses) {
            if (a.index == link.index) {
                e.address = dotted(a.address);
                break;
            }
        }
        auto gw = defaults.find(link.index);
        e.gateway = gw == defaults.end() ? "0.0.0.0" : dotted(gw->second->gateway);
        out.push_back(std::move(e));
    }
    return 0;
}

void choose_physical_adapters(const std::vector<AdapterEntry>& adapters,
                              std::vector<LocalNetRecord>& ethernet,
                              std::vector<LocalNetRecord>& wifi) {
    static const char* const excluded[] = {"tap", "tun", "Virtual", "VMware", "VirtualBox", "vpn"};
    for (const AdapterEntry& a : adapters) {
        if (a.type != kAdapterEthernet && a.type != kAdapterWifi)
            continue;
        bool skip = false;
        for (const char* word : excluded)
            skip = skip || util::icontains(a.description, word);
        if (skip || a.address.empty() || a.address[0] == '0' || a.gateway.empty() ||
            a.gateway[0] == '0')
            continue;
        LocalNetRecord r;
        r.address = a.address;
        r.gateway = a.gateway;
        r.type = a.type;
        r.if_index = a.if_index;
        r.name = a.name;
        (a.type == kAdapterEthernet ? ethernet : wifi).push_back(r);
        LOG_INFO("get local ip %s %s if_index:%u gate_way:%s descrip:%s",
                 a.type == kAdapterEthernet ? "ETHERNET" : "wifi", a.address.c_str(), a.if_index,
                 a.gateway.c_str(), a.description.c_str());
    }
}

}  // namespace engine
