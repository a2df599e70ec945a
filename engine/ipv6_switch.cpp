#include "engine/ipv6_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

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
// naming the link. It lives in the network namespace, which only a process
// with CAP_NET_ADMIN over it can change: not the user whose folder holds the
// journal.
constexpr std::uint32_t kRecordPriority = 2663;

plat::Ipv4Rule record_of(const std::string& link) {
    plat::Ipv4Rule r;
    r.priority = kRecordPriority;
    r.action = plat::kRuleNothing;
    r.in_link = link;
    r.protocol = plat::kOwnRouteProtocol;
    return r;
}

bool is_record(const plat::Ipv4Rule& r) {
    return r.priority == kRecordPriority && r.action == plat::kRuleNothing &&
           r.protocol == plat::kOwnRouteProtocol && !r.in_link.empty();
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
    // The record first: what it does not name is never switched back on.
    const std::uint32_t recorded = plat::add_ipv4_rule(record_of(link));
    if (recorded != 0 && recorded != plat::kErrorObjectAlreadyExists) {
        LOG_ERROR("ipv6 record of %s cannot be made:%u", link.c_str(), recorded);
        return -1;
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
            if (recorded == 0)
                plat::delete_ipv4_rule(record_of(link));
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
    // What the engine switched off, by its records in this namespace. The
    // journal in the user's folder only tells the user's engines what was
    // done; whatever it names beyond the records is left as it stands.
    std::vector<std::string> recorded;
    int restored = 0;
    for (const plat::Ipv4Rule& r : rules) {
        if (!is_record(r))
            continue;
        recorded.push_back(r.in_link);
        const std::string file = root_ + "/" + r.in_link + "/disable_ipv6";
        // A link that is gone took its setting with it; one switched on since
        // is left so.
        if (adapter_name(r.in_link) && read_flag(file) == 1) {
            if (std::uint32_t err = write_flag(file, "0\n")) {
                LOG_ERROR("switch ipv6 on on %s error:%u", r.in_link.c_str(), err);
                continue;  // the record stays for the next restore
            }
            LOG_INFO("ipv6 switched back on: %s", r.in_link.c_str());
            ++restored;
        }
        if (std::uint32_t err = plat::delete_ipv4_rule(r))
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
