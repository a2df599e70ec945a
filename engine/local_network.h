// The physical network adapter that the engine's own traffic leaves by: the
// system's adapters as the IP Helper would list them, and the filter that
// keeps the usable physical ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The physical adapter chosen for the engine's own traffic.
struct LocalNetRecord {
    std::string address;     // first IPv4 address, dotted
    std::string gateway;     // gateway of the link's default route, dotted
    std::uint32_t type = 0;  // kAdapterEthernet or kAdapterWifi
    std::uint32_t if_index = 0;
    std::string name;  // the system's name of the link (its interface name)
};

namespace engine {

constexpr std::uint32_t kAdapterEthernet = 6;
constexpr std::uint32_t kAdapterWifi = 71;

// One adapter of the system's IPv4 adapter list.
struct AdapterEntry {
    std::uint32_t type = 0;   // 6 Ethernet-type, 71 wireless, 0 anything else
    std::string description;  // what the filter reads: the link's driver or kind
    std::string address;      // first IPv4 address, "0.0.0.0" when none
    std::string gateway;      // gateway of the link's best default route, "0.0.0.0" when none
    std::uint32_t if_index = 0;
    std::string name;
};

// The description of a link from its kind and ethtool driver: a virtual
// link kind that is no veth (bridge, dummy, vxlan, wireguard ...) reads
// "Virtual <kind>", a tun link "tun" or (TAP) "tap", VMware's and VirtualBox's
// host links name their maker; otherwise the driver, the kind or "ethernet".
std::string link_description(const std::string& kind, const std::string& driver,
                             const std::string& bus_info);

// The links that are up, in index order, as adapter entries (gateway from the
// main table's default route of lowest metric through the link; wireless when
// /sys/class/net/NAME/wireless or phy80211 exists for that very link).
// 0, or the error value of the failed listing.
std::uint32_t list_system_adapters(std::vector<AdapterEntry>& out);

// The filter of the adapter choice: type 6 or 71, no "tap", "tun", "Virtual",
// "VMware", "VirtualBox" or "vpn" in the description (any case), address and
// gateway not beginning with "0". Logs each adapter taken.
void choose_physical_adapters(const std::vector<AdapterEntry>& adapters,
                              std::vector<LocalNetRecord>& ethernet,
                              std::vector<LocalNetRecord>& wifi);

}  // namespace engine
