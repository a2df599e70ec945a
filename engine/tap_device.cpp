/*
 * Provides a TAP adapter's key look-up and device control on top of Linux TUN links. The key views
 * map paths under kClassKey and kNetworkKey onto the link table read over rtnetlink: each TUN
 * link's name serves as instance id and connection name, and the first word of its alias as
 * component id. find_tap_adapter walks those views to build a device path, which tap_open_device
 * takes apart again to attach a descriptor to the existing link through /dev/net/tun.
 * tap_device_io_control then acts on that descriptor, finding the link name through TUNGETIFF for
 * each code. Errors go to the platform's last-error value, fail() converting an errno.
 */
#include "engine/tap_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/netlink.h"
#include "platform/tun_link.h"
#include "platform/win_errors.h"

namespace {

// Key path prefixes: tap_read_value answers only for paths that start with one of these followed
// by a backslash.
constexpr const char* kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kNetworkKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Device path is prefix + link name + suffix; find_tap_adapter builds it, tap_open_device and
// tap_device_attached strip or rebuild it, so all three must agree.
constexpr const char* kDevicePrefix = "\\\\.\\Global\\";
constexpr const char* kDeviceSuffix = ".tap";

// The TUN link of this name with its alias (what /sys/class/net/NAME shows as
// tun_flags and ifalias), read over rtnetlink so a thread in another network
// namespace than the one sysfs was mounted for sees its own links.
bool tun_link(const std::string& name, std::string* alias) {
    std::vector<plat::LinkEntry> links;
    // An empty name never matches, and a failure to list links reads as no such link.
    if (name.empty() || plat::list_links(links) != 0)
        return false;
    for (const plat::LinkEntry& link : links) {
        // Only links of kind "tun" count, so a link of another kind with the same name is not
        // found.
        if (link.name == name && link.kind == "tun") {
            if (alias)
                *alias = link.alias;
            return true;
        }
    }
    return false;
}

bool is_tun_link(const std::string& name) {
    return tun_link(name, nullptr);
}

bool parse_address(const char* text, std::uint8_t* out) {
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        const char* start = p;
        while (*p && *p != '.')
            ++p;
        const std::size_t len = static_cast<std::size_t>(p - start);
        if (part < 3 ? *p != '.' : *p != '\0')
            return false;
        if (len < 1 || len > 3)
            return false;
        unsigned value = 0;
        std::size_t i = 0;
        // Leading zeros are skipped, so "010" gives 10 and "000" gives 0 with the digit loop never
        // running.
        while (i < len && start[i] == '0')
            ++i;
        for (; i < len; ++i) {
            if (start[i] < '0' || start[i] > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(start[i] - '0');
        }
        if (value > 255)
            return false;
        out[part] = static_cast<std::uint8_t>(value);
        // Steps over the dot; after the fourth part p stays on the terminator.
        if (part < 3)
            ++p;
    }
    return true;
}

bool link_name_of(int fd, std::string& name) {
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) != 0)
        return false;
    // ifr_name has no terminator when the name fills IFNAMSIZ, hence strnlen.
    name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return true;
}

// Counts the leading one bits: 0xFFFFFF00 gives 24, while 0xFF00FF00 gives 8 and is then refused
// by config_tun's contiguity check.
int prefix_of(std::uint32_t mask_host) {
    int n = 0;
    while (n < 32 && (mask_host & (0x80000000u >> n)))
        ++n;
    return n;
}

// Returns false so that callers can write return fail(...).
bool fail(int err) {
    plat::set_last_error(plat::error_from_errno(err));
    return false;
}

bool config_tun(int fd, const std::uint8_t* bytes) {
    std::uint32_t local = 0;
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    // The three values stay in network order and are compared as stored; only the mask is
    // converted, to count its prefix.
    std::memcpy(&local, bytes, 4);
    std::memcpy(&network, bytes + 4, 4);
    std::memcpy(&mask, bytes + 8, 4);
    const std::uint32_t mask_host = ntohl(mask);
    const int prefix = prefix_of(mask_host);
    const std::uint32_t contiguous = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    if (mask_host != contiguous || prefix == 0 || prefix == 32 || (local & mask) != network ||
        local == network || (local | ~mask) == local)
        return fail(EINVAL);
    std::string name;
    if (!link_name_of(fd, name))
        return fail(errno);
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0)
        return fail(ENODEV);
    std::vector<plat::Ipv4Address> addresses;
    if (plat::list_ipv4_addresses(addresses) != 0)
        return false;
    // The same address and prefix already on the link means there is nothing to add, so repeating
    // the call succeeds.
    for (const plat::Ipv4Address& a : addresses)
        if (a.index == index && a.address == local && a.prefix == prefix)
            return true;
    const std::uint32_t err = plat::add_ipv4_address(index, local, prefix);
    // An already-exists answer from the add is treated as success as well.
    if (err != 0 && err != plat::kErrorObjectAlreadyExists) {
        plat::set_last_error(err);
        return false;
    }
    return true;
}

}  // namespace

bool split_tap_spec(const char* spec, char** out1, char** out2, char** out3, char** out4,
                    char** out5) {
    char** outs[5] = {out1, out2, out3, out4, out5};
    for (char** o : outs)
        *o = nullptr;
    const char* p = spec;
    for (int i = 0; i < 4; ++i) {
        // A null spec, or a piece with no ':' after it, ends the split and frees the pieces
        // already made.
        const char* colon = p ? std::strchr(p, ':') : nullptr;
        char* piece = colon ? strndup(p, static_cast<std::size_t>(colon - p)) : nullptr;
        if (!piece) {
            for (int j = 0; j < i; ++j) {
                std::free(*outs[j]);
                *outs[j] = nullptr;
            }
            return false;
        }
        *outs[i] = piece;
        p = colon + 1;
    }
    *out5 = strdup(p);
    if (!*out5) {
        for (int j = 0; j < 4; ++j) {
            std::free(*outs[j]);
            *outs[j] = nullptr;
        }
        return false;
    }
    return true;
}

bool parse_tap_spec(const char* spec, char** component_id, char** connection_name,
                    std::uint8_t (&addresses)[12]) {
    char* pieces[5] = {};
    *component_id = nullptr;
    *connection_name = nullptr;
    if (!split_tap_spec(spec, &pieces[0], &pieces[1], &pieces[2], &pieces[3], &pieces[4]))
        return false;
    bool ok = true;
    // Pieces 2 to 4 are the three addresses, written at byte offsets 0, 4 and 8; parsing stops at
    // the first bad one.
    for (int i = 0; i < 3 && ok; ++i)
        ok = parse_address(pieces[2 + i], addresses + 4 * i);
    // The address texts are freed in every case; the two name texts pass to the caller only on
    // success.
    for (int i = 2; i < 5; ++i)
        std::free(pieces[i]);
    if (!ok) {
        std::free(pieces[0]);
        std::free(pieces[1]);
        return false;
    }
    *component_id = pieces[0];
    *connection_name = pieces[1];
    return true;
}

bool tap_class_subkeys(std::string* names, std::size_t capacity, std::size_t& count) {
    count = 0;
    std::vector<plat::LinkEntry> links;
    if (plat::list_links(links) != 0)
        return false;
    std::vector<std::string> tun;
    for (const plat::LinkEntry& link : links)
        if (link.kind == "tun")
            tun.push_back(link.name);
    // Sorting by name gives the enumeration a fixed order; links beyond capacity are dropped.
    std::sort(tun.begin(), tun.end());
    for (const std::string& l : tun) {
        if (count == capacity)
            break;
        names[count++] = l;
    }
    return true;
}

bool tap_read_value(const std::string& key_path, const std::string& value, std::string& out) {
    // Class subkey "<class>\<instance>": ComponentId is the alias's first word,
    // NetCfgInstanceId the link name. Network key "<network>\<instance>\Connection":
    // Name is the link name.
    const std::string cls = std::string(kClassKey) + "\\";
    const std::string net = std::string(kNetworkKey) + "\\";
    std::string instance;
    if (key_path.compare(0, cls.size(), cls) == 0) {
        instance = key_path.substr(cls.size());
        std::string alias;
        // The instance after the class prefix must be an existing TUN link for any value to be
        // read.
        if (!tun_link(instance, &alias))
            return false;
        if (value == "NetCfgInstanceId") {
            out = instance;
            return true;
        }
        if (value != "ComponentId" || alias.empty())
            return false;
        // Alias "abc def" gives "abc"; an alias with no space is returned whole.
        out = alias.substr(0, alias.find(' '));
        return true;
    }
    const std::string tail = "\\Connection";
    // The path must be longer than prefix plus tail, so the instance between them is not empty.
    if (key_path.compare(0, net.size(), net) == 0 && key_path.size() > net.size() + tail.size() &&
        key_path.compare(key_path.size() - tail.size(), tail.size(), tail) == 0) {
        // Prefix + "tun0\Connection" gives the instance "tun0".
        instance = key_path.substr(net.size(), key_path.size() - net.size() - tail.size());
        if (value != "Name" || !is_tun_link(instance))
            return false;
        out = instance;
        return true;
    }
    return false;
}

bool find_tap_adapter(const char* component_id, const char* connection_name,
                      char (&device_path)[256]) {
    device_path[0] = '\0';
    // At most 256 instances are looked at.
    std::string subkeys[256];
    std::size_t count = 0;
    if (!tap_class_subkeys(subkeys, 256, count))
        return false;
    std::string taken;
    // The search stops at the first match, the first in sorted order.
    for (std::size_t i = 0; i < count && taken.empty(); ++i) {
        char key[256];
        int n = std::snprintf(key, sizeof(key), "%s\\%s", kClassKey, subkeys[i].c_str());
        // A key path that would be cut short by the buffer is skipped rather than read.
        if (n < 0 || n >= static_cast<int>(sizeof(key)))
            continue;
        std::string id;
        std::string instance;
        if (!tap_read_value(key, "ComponentId", id) ||
            !tap_read_value(key, "NetCfgInstanceId", instance) || id.size() > 256 ||
            instance.size() > 256)
            continue;
        // The component id must match exactly, case included.
        if (id != component_id)
            continue;
        char connection[256];
        n = std::snprintf(connection, sizeof(connection), "%s\\%s\\Connection", kNetworkKey,
                          instance.c_str());
        if (n < 0 || n >= static_cast<int>(sizeof(connection)))
            continue;
        std::string name;
        if (tap_read_value(connection, "Name", name) && name == connection_name)
            taken = instance;
    }
    if (taken.empty())
        return false;
    const int n = std::snprintf(device_path, sizeof(device_path), "%s%s%s", kDevicePrefix,
                                taken.c_str(), kDeviceSuffix);
    if (n < 0 || n >= static_cast<int>(sizeof(device_path))) {
        device_path[0] = '\0';
        return false;
    }
    return true;
}

bool tap_adapter_guarded(const std::string& name) {
    // An empty name or one too long for IFNAMSIZ gives index 0 and thus false without a look-up.
    const unsigned index =
        name.empty() || name.size() >= IFNAMSIZ ? 0 : if_nametoindex(name.c_str());
    plat::TunInfo info;
    return index != 0 && plat::tun_link_info(index, info) && plat::tun_guarded(info);
}

bool tap_device_attached(int fd, const char* device_path) {
    std::string name;
    if (fd < 0 || !link_name_of(fd, name))
        return false;  // detached: its link was removed
    const std::string path = device_path;
    // The link name behind fd must rebuild the same path, so a renamed link no longer matches.
    if (path != std::string(kDevicePrefix) + name + kDeviceSuffix)
        return false;
    // The same name in another network namespace is another device.
    const int ns = ioctl(fd, TUNGETDEVNETNS);
    if (ns < 0)
        return false;
    struct stat device_ns {};
    struct stat own_ns {};
    // The device's namespace and the calling thread's are the same only when both inode and device
    // number match.
    const bool same = fstat(ns, &device_ns) == 0 &&
                      stat("/proc/thread-self/ns/net", &own_ns) == 0 &&
                      device_ns.st_ino == own_ns.st_ino && device_ns.st_dev == own_ns.st_dev;
    close(ns);
    return same;
}

int tap_open_device(const char* device_path) {
    const std::string path = device_path;
    const std::string prefix = kDevicePrefix;
    const std::string suffix = kDeviceSuffix;
    // The path must be strictly longer than prefix plus suffix so that the name is not empty.
    if (path.size() <= prefix.size() + suffix.size() ||
        path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        fail(ENOENT);
        return -1;
    }
    const std::string name =
        path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Existing devices only: attaching to a name that is not a TUN link would
    // create one.
    if (name.size() >= IFNAMSIZ || !is_tun_link(name)) {
        fail(ENOENT);
        return -1;
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail(errno);
        return -1;
    }
    ifreq ifr{};
    // IFF_NO_PI: packets are read and written without the packet-information header.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The name is shorter than IFNAMSIZ, so the zeroed ifr keeps its terminator.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // errno is kept before close, which may change it.
        const int e = errno;
        close(fd);
        fail(e);
        return -1;
    }
    return fd;
}

bool tap_device_io_control(int fd, std::uint32_t code, void* buffer, std::uint32_t length,
                           std::uint32_t* returned) {
    if (returned)
        *returned = 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    switch (code) {
        case kTapIoctlConfigTun:
            if (length < 12 || !config_tun(fd, bytes))
                return length < 12 ? fail(EINVAL) : false;
            if (returned)
                *returned = 12;
            return true;
        case kTapIoctlGetMtu: {
            if (length < 4)
                return fail(EINVAL);
            std::string name;
            if (!link_name_of(fd, name))
                return fail(errno);
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                return fail(errno);
            ifreq ifr{};
            std::memcpy(ifr.ifr_name, name.data(), name.size());
            const int r = ioctl(s, SIOCGIFMTU, &ifr);
            const int e = errno;
            close(s);
            if (r != 0)
                return fail(e);
            // The MTU is written back as four bytes in host byte order.
            const std::uint32_t mtu = static_cast<std::uint32_t>(ifr.ifr_mtu);
            std::memcpy(bytes, &mtu, 4);
            if (returned)
                *returned = 4;
            return true;
        }
        case kTapIoctlSetMediaStatus: {
            if (length < 4)
                return fail(EINVAL);
            std::uint32_t status = 0;
            std::memcpy(&status, bytes, 4);
            std::string name;
            if (!link_name_of(fd, name))
                return fail(errno);
            // Only a non-zero status touches the link's up state; zero drops the carrier and does
            // not set the link down.
            if (status != 0) {
                const unsigned index = if_nametoindex(name.c_str());
                if (index == 0)
                    return fail(ENODEV);
                const std::uint32_t err = plat::set_link_up(index);
                if (err != 0) {
                    plat::set_last_error(err);
                    return false;
                }
            }
            int carrier = status != 0 ? 1 : 0;
            if (ioctl(fd, TUNSETCARRIER, &carrier) != 0)
                return fail(errno);
            if (returned)
                *returned = 4;
            return true;
        }
        default:
            // Any other code is refused with EINVAL.
            return fail(EINVAL);
    }
}
