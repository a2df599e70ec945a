#include "engine/ipv6_switch.h"

#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/ipv6_config.h"
#include "platform/netlink.h"
#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace engine {
namespace {

bool plain_link_name(const std::string& link) {
    return !link.empty() && link.size() < 16 && link != "." && link != ".." &&
           link.find_first_of("/ \t\r\n") == std::string::npos;
}

// An adapter's name: never the namespace-wide settings ("all", "default")
// nor the loopback, which the engine never switches.
bool adapter_name(const std::string& link) {
    return plain_link_name(link) && link != "all" && link != "default" && link != "lo";
}

// The record of a link whose IPv6 the engine switched off: a policy rule that
// does nothing ("nop"), of the engine's protocol, at a priority of its own,
// naming the link (iif, its name then) and carrying its index as the fwmark.
// The link is followed by the index, which a rename keeps: the kernel keeps
// the name a rule was given and attaches it to whichever link takes that
// name later. Records made before the index was carried have no mark and are
// followed by the name. It lives in the network namespace, which only a
// process with CAP_NET_ADMIN over it can change: not the user whose folder
// holds the journal.
constexpr std::uint32_t kRecordPriority = 2663;

plat::Ipv4Rule record_of(const std::string& link, std::uint32_t index) {
    plat::Ipv4Rule r;
    r.priority = kRecordPriority;
    r.action = plat::kRuleNothing;
    r.in_link = link;
    r.protocol = plat::kOwnRouteProtocol;
    r.mark = index;
    return r;
}

bool is_record(const plat::Ipv4Rule& r) {
    return r.priority == kRecordPriority && r.action == plat::kRuleNothing &&
           r.protocol == plat::kOwnRouteProtocol && !r.in_link.empty();
}

// What switching IPv6 off takes from a link and the system would not give
// back: its addresses without a lifetime that the kernel did not make (not
// its link-local one, nor those from router advertisements, which come back
// by themselves), and its routes of another origin than the kernel, router
// advertisements and redirects. Each is kept in a record of its own in the
// namespace, an IPv6 policy rule that does nothing, of our protocol at the
// priority of the link records, naming the link:
// - an address: from ADDRESS/PREFIX, table = its flags, fwmark = the metric
//   of its prefix route;
// - a route: from DESTINATION/PREFIX, to GATEWAY/128 (:: without one), table
//   = its table, fwmark = its metric, fwmask = protocol | preference << 8 |
//   onlink << 16 | 1 << 24.
// A record with a destination of /128 is a route's, one without an
// address's. Only a process with CAP_NET_ADMIN there can make one; nothing
// of it comes from the user's folder.
constexpr std::uint32_t kKeptAddressFlags =
    IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;
constexpr std::uint32_t kRouteRecordMark = 1u << 24;

bool is_config_record(const plat::Ipv6Rule& r) {
    return r.priority == kRecordPriority && r.action == plat::kRuleNothing &&
           r.protocol == plat::kOwnRouteProtocol && !r.in_link.empty();
}

bool is_route_record(const plat::Ipv6Rule& r) {
    return r.destination_prefix == 128 && (r.mark_mask & kRouteRecordMark) != 0;
}

bool kernel_address(const plat::Ipv6Address& a) {
    if (a.origin >= 0)
        return a.origin == IFAPROT_KERNEL_LO || a.origin == IFAPROT_KERNEL_RA ||
               a.origin == IFAPROT_KERNEL_LL;
    // A kernel that does not say: its link-local address is the kernel's.
    return a.address[0] == 0xfe && (a.address[1] & 0xc0) == 0x80;
}

bool kept_route_origin(std::uint8_t protocol) {
    return protocol != RTPROT_REDIRECT && protocol != RTPROT_KERNEL && protocol != RTPROT_RA &&
           protocol != plat::kOwnRouteProtocol;
}

std::string prefix_text(const plat::Ipv6Bytes& address, int prefix) {
    return plat::ipv6_text(address) + "/" + std::to_string(prefix);
}

plat::Ipv6Rule config_record(const std::string& link) {
    plat::Ipv6Rule r;
    r.priority = kRecordPriority;
    r.action = plat::kRuleNothing;
    r.in_link = link;
    r.protocol = plat::kOwnRouteProtocol;
    return r;
}

plat::Ipv6Rule address_record(const std::string& link, const plat::Ipv6Address& a) {
    plat::Ipv6Rule r = config_record(link);
    r.source = a.address;
    r.source_prefix = a.prefix;
    r.table = a.flags & kKeptAddressFlags;
    r.mark = a.metric;
    return r;
}

plat::Ipv6Rule route_record(const std::string& link, const plat::Ipv6Route& route) {
    plat::Ipv6Rule r = config_record(link);
    r.source = route.destination;
    r.source_prefix = route.prefix;
    if (route.has_gateway)
        r.destination = route.gateway;
    r.destination_prefix = 128;
    r.table = route.table;
    r.mark = route.metric;
    r.mark_mask = kRouteRecordMark | route.protocol | (route.preference & 0xffu) << 8 |
                  (route.onlink ? 1u : 0u) << 16;
    return r;
}

// The records of what switching IPv6 off on `link` (index `index`) takes
// away; false when the configuration cannot be read.
bool config_records(const std::string& link, std::uint32_t index,
                    std::vector<plat::Ipv6Rule>& out) {
    out.clear();
    std::vector<plat::Ipv6Address> addresses;
    std::vector<plat::Ipv6Route> routes;
    if (std::uint32_t err = plat::list_ipv6_addresses(addresses)) {
        LOG_ERROR("ipv6 addresses of %s cannot be read:%u", link.c_str(), err);
        return false;
    }
    if (std::uint32_t err = plat::list_ipv6_routes(routes)) {
        LOG_ERROR("ipv6 routes of %s cannot be read:%u", link.c_str(), err);
        return false;
    }
    for (const plat::Ipv6Address& a : addresses) {
        if (a.if_index != index || !(a.flags & IFA_F_PERMANENT) || kernel_address(a))
            continue;
        if (a.peer || a.prefix == 0) {
            LOG_INFO("ipv6 address %s of %s cannot be recorded: it is not put back",
                     prefix_text(a.address, a.prefix).c_str(), link.c_str());
            continue;
        }
        out.push_back(address_record(link, a));
    }
    for (const plat::Ipv6Route& r : routes) {
        if (r.if_index != index || r.cloned || r.expires || r.type != RTN_UNICAST ||
            !kept_route_origin(r.protocol))
            continue;
        if (r.more) {
            LOG_INFO("ipv6 route %s of %s cannot be recorded: it is not put back",
                     prefix_text(r.destination, r.prefix).c_str(), link.c_str());
            continue;
        }
        out.push_back(route_record(link, r));
    }
    return true;
}

// Puts back on the link of index `index` (called `link` now) what the
// records of `recorded` (the name they were made under) name: addresses
// first, then routes without a gateway, then those through one (whose
// gateway the others make reachable).
void put_back(const std::string& recorded, std::uint32_t index, const std::string& link,
              const std::vector<plat::Ipv6Rule>& records) {
    for (int pass = 0; pass < 3; ++pass) {
        for (const plat::Ipv6Rule& record : records) {
            if (record.in_link != recorded)
                continue;
            const bool route = is_route_record(record);
            const bool through = route && record.destination != plat::Ipv6Bytes{};
            if (pass != (route ? (through ? 2 : 1) : 0))
                continue;
            const std::string what = prefix_text(record.source, record.source_prefix);
            std::uint32_t err = 0;
            if (!route) {
                plat::Ipv6Address a;
                a.if_index = index;
                a.address = record.source;
                a.prefix = record.source_prefix;
                a.flags = record.table & kKeptAddressFlags;
                a.metric = record.mark;
                err = plat::add_ipv6_address(a);
                if (err == 0 || err == plat::kErrorObjectAlreadyExists)
                    LOG_INFO("ipv6 address %s put back on %s", what.c_str(), link.c_str());
                else
                    LOG_ERROR("ipv6 address %s cannot be put back on %s:%u", what.c_str(),
                              link.c_str(), err);
                continue;
            }
            plat::Ipv6Route r;
            r.table = record.table;
            r.destination = record.source;
            r.prefix = record.source_prefix;
            r.has_gateway = through;
            r.gateway = record.destination;
            r.if_index = index;
            r.metric = record.mark;
            r.protocol = static_cast<std::uint8_t>(record.mark_mask & 0xff);
            r.preference = static_cast<std::uint8_t>((record.mark_mask >> 8) & 0xff);
            r.onlink = (record.mark_mask >> 16) & 1u;
            err = plat::add_ipv6_route(r);
            if (err == 0 || err == plat::kErrorObjectAlreadyExists)
                LOG_INFO("ipv6 route %s put back on %s", what.c_str(), link.c_str());
            else
                LOG_ERROR("ipv6 route %s cannot be put back on %s:%u", what.c_str(), link.c_str(),
                          err);
        }
    }
}

struct Entry {
    std::string ns;
    std::string link;
};

std::vector<Entry> read_journal(const std::string& path) {
    std::vector<Entry> out;
    std::string text;
    if (!read_state_file(path, text))
        return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        if (fields >> e.ns >> e.link && plain_link_name(e.link))
            out.push_back(e);
    }
    return out;
}

// Replaces the journal through a synced temporary file; an empty journal is
// removed. 0, or the error value.
std::uint32_t write_journal(const std::string& path, const std::vector<Entry>& entries) {
    if (entries.empty()) {
        return remove_state_file(path);
    }
    std::string text;
    for (const Entry& e : entries)
        text += e.ns + " " + e.link + "\n";
    return write_state_file(path, text);
}

// The sysctl's value (0 or 1), or -1 when it cannot be read.
int read_flag(const std::string& file) {
    std::ifstream in(file);
    int v = -1;
    if (!(in >> v))
        return -1;
    return v;
}

std::uint32_t write_flag(const std::string& file, const char* value) {
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return plat::set_last_error_from_errno();
    const std::size_t n = std::char_traits<char>::length(value);
    std::uint32_t err = 0;
    if (write(fd, value, n) != static_cast<ssize_t>(n))
        err = plat::set_last_error_from_errno();
    close(fd);
    return err;
}

}  // namespace

Ipv6Switch::Ipv6Switch(std::string journal_path, std::string sysctl_root)
    : journal_(std::move(journal_path)), root_(std::move(sysctl_root)) {}

Ipv6Switch& Ipv6Switch::instance() {
    static Ipv6Switch* const sw = new Ipv6Switch(engine_state_dir() + "/ipv6_off");
    return *sw;
}

int Ipv6Switch::switch_off(const std::string& link) {
    if (!adapter_name(link)) {
        LOG_ERROR("switch ipv6 off: link name %s is not valid", link.c_str());
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string file = root_ + "/" + link + "/disable_ipv6";
    const int now = read_flag(file);
    if (now < 0) {
        LOG_ERROR("switch ipv6 off on %s error:%u", link.c_str(),
                  plat::error_from_errno(errno ? errno : ENOENT));
        return -1;
    }
    if (now == 1)
        return 0;  // off already, and not by us: left as the user has it
    const std::uint32_t index = if_nametoindex(link.c_str());
    if (index == 0) {
        LOG_ERROR("switch ipv6 off on %s error:%u", link.c_str(),
                  plat::error_from_errno(errno ? errno : ENODEV));
        return -1;
    }
    // The record first: what it does not name is never switched back on.
    const std::uint32_t recorded = plat::add_ipv4_rule(record_of(link, index));
    if (recorded != 0 && recorded != plat::kErrorObjectAlreadyExists) {
        LOG_ERROR("ipv6 record of %s cannot be made:%u", link.c_str(), recorded);
        return -1;
    }
    // Then what the switch takes away and the system would not give back.
    std::vector<plat::Ipv6Rule> made;
    const auto undo = [&] {
        for (const plat::Ipv6Rule& r : made)
            plat::delete_ipv6_rule(r);
        if (recorded == 0)
            plat::delete_ipv4_rule(record_of(link, index));
    };
    std::vector<plat::Ipv6Rule> config;
    if (!config_records(link, index, config)) {
        undo();
        return -1;
    }
    for (const plat::Ipv6Rule& r : config) {
        const std::uint32_t err = plat::add_ipv6_rule(r);
        if (err == 0) {
            made.push_back(r);
        } else if (err != plat::kErrorObjectAlreadyExists) {
            LOG_ERROR("ipv6 record of %s cannot be made:%u", link.c_str(), err);
            undo();
            return -1;
        }
    }
    const std::string ns = plat::net_namespace_id();
    std::vector<Entry> entries = read_journal(journal_);
    bool listed = false;
    for (const Entry& e : entries)
        listed = listed || (e.ns == ns && e.link == link);
    if (!listed) {
        entries.push_back(Entry{ns, link});
        if (std::uint32_t err = write_journal(journal_, entries)) {
            LOG_ERROR("ipv6 journal %s cannot be written:%u", journal_.c_str(), err);
            undo();
            return -1;
        }
    }
    if (std::uint32_t err = write_flag(file, "1\n")) {
        LOG_ERROR("switch ipv6 off on %s error:%u", link.c_str(), err);
        return -1;
    }
    return 0;
}

int Ipv6Switch::restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<plat::Ipv4Rule> rules;
    if (std::uint32_t err = plat::list_ipv4_rules(rules)) {
        LOG_ERROR("ipv6 records cannot be read:%u", err);
        return -1;
    }
    // A kernel without IPv6 has none of these records (nor any link whose
    // IPv6 the engine switched off): the links are still gone through.
    std::vector<plat::Ipv6Rule> all_config;
    if (std::uint32_t err = plat::list_ipv6_rules(all_config))
        LOG_ERROR("ipv6 records cannot be read:%u", err);
    std::vector<plat::Ipv6Rule> config;
    for (const plat::Ipv6Rule& r : all_config)
        if (is_config_record(r))
            config.push_back(r);
    // What the engine switched off, by its records in this namespace. The
    // journal in the user's folder only tells the user's engines what was
    // done; whatever it names beyond the records is left as it stands.
    std::vector<std::string> recorded;
    std::vector<std::string> kept_records;
    int restored = 0;
    for (const plat::Ipv4Rule& r : rules) {
        if (!is_record(r))
            continue;
        recorded.push_back(r.in_link);
        // The link by its index (a record without one: by its name), called
        // whatever it is called now; a link that took the recorded name since
        // is another link.
        std::uint32_t index = r.mark;
        std::string link;
        if (index != 0) {
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(index, name))
                link = name;
        } else {
            index = if_nametoindex(r.in_link.c_str());
            if (index != 0)
                link = r.in_link;
        }
        if (!link.empty() && link != r.in_link)
            LOG_INFO("ipv6 record of %s names link %u, called %s now", r.in_link.c_str(),
                     static_cast<unsigned>(index), link.c_str());
        const std::string file = root_ + "/" + link + "/disable_ipv6";
        // A link that is gone took its setting with it; one switched on since
        // is left so.
        if (adapter_name(link) && read_flag(file) == 1) {
            if (std::uint32_t err = write_flag(file, "0\n")) {
                LOG_ERROR("switch ipv6 on on %s error:%u", link.c_str(), err);
                kept_records.push_back(r.in_link);
                continue;  // the record stays for the next restore
            }
            // The setting goes by name: a rename in between would have
            // switched another link on. Its addresses then stay off it.
            if (if_nametoindex(link.c_str()) != index) {
                LOG_ERROR(
                    "ipv6 switched back on on %s, which is no longer link %u: nothing put "
                    "back",
                    link.c_str(), static_cast<unsigned>(index));
            } else {
                LOG_INFO("ipv6 switched back on: %s", link.c_str());
                put_back(r.in_link, index, link, config);
            }
            ++restored;
        }
        if (std::uint32_t err = plat::delete_ipv4_rule(r))
            LOG_ERROR("ipv6 record of %s cannot be removed:%u", r.in_link.c_str(), err);
    }
    // The records of what was taken go with their link's record (and those
    // without one, which nothing switches back on).
    for (const plat::Ipv6Rule& r : config) {
        bool kept = false;
        for (const std::string& link : kept_records)
            kept = kept || link == r.in_link;
        if (kept)
            continue;
        if (std::uint32_t err = plat::delete_ipv6_rule(r))
            LOG_ERROR("ipv6 record of %s cannot be removed:%u", r.in_link.c_str(), err);
    }
    const std::string ns = plat::net_namespace_id();
    std::vector<Entry> entries = read_journal(journal_);
    std::vector<Entry> kept;
    for (const Entry& e : entries) {
        if (e.ns != ns) {
            kept.push_back(e);
            continue;
        }
        bool known = false;
        for (const std::string& link : recorded)
            known = known || link == e.link;
        if (!known)
            LOG_INFO(
                "ipv6 journal names %s, which this engine did not switch off: left as it stands",
                util::log_text(e.link).c_str());
    }
    if (kept.size() != entries.size()) {
        if (std::uint32_t err = write_journal(journal_, kept)) {
            LOG_ERROR("ipv6 journal %s cannot be written:%u", journal_.c_str(), err);
            return -1;
        }
    }
    return restored;
}

}  // namespace engine
