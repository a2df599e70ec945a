// Switching IPv6 off on a link and back on. Before the switch the link is
// recorded in its network namespace (a policy rule that does nothing, of the
// engine's protocol 211 at priority 2663, naming the link and carrying its
// index, which a rename keeps: only a process with CAP_NET_ADMIN there can
// make one) and listed in the journal file of the
// user's state folder; it is switched back on at the stop, at shut-down, and
// at the next engine start after a crash. The restore goes by the records
// alone: the journal is the user's to write, and a name it holds beyond them
// is never switched. Switching IPv6 off drops the link's IPv6 addresses and
// routes; those the system would not give back by itself (set by hand or by
// a configuration tool, not by the kernel or router advertisements) are
// recorded the same way (IPv6 rules that do nothing, one each) and put back
// when the link's IPv6 is switched on again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/state_files.h"

namespace engine {

class Ipv6Switch {
public:
    // journal_path: the journal file; sysctl_root: the folder holding one
    // folder per link with its "disable_ipv6" file.
    explicit Ipv6Switch(std::string journal_path,
                        std::string sysctl_root = "/proc/sys/net/ipv6/conf");

    // The process-wide switch, journal "ipv6_off" in the state folder.
    static Ipv6Switch& instance();

    // Switches IPv6 off on the link of this network namespace. A link where
    // it was on is recorded (record, records of its addresses and routes,
    // then journal) first. 0; -1 when the link name is not a plain adapter
    // name ("all", "default" and "lo" are not), a record or the journal
    // cannot be made (nothing is switched then) or the sysctl cannot be read
    // or written.
    int switch_off(const std::string& link);

    // Switches IPv6 back on on every link recorded in this network namespace
    // whose IPv6 is off (never "all", "default" or "lo"; links that are gone
    // are skipped), found by its recorded index under whatever name it has
    // now (a record without an index: by its name), and puts back the
    // addresses and routes recorded for it,
    // removes the records, and drops this namespace's entries
    // from the journal (those without a record are logged and left as they
    // stand); entries of other namespaces stay. The number switched on, or
    // -1 when the records cannot be read or the journal cannot be rewritten.
    int restore();

    const std::string& journal_path() const { return journal_; }

private:
    std::string journal_;
    std::string root_;
    std::mutex mutex_;
};

}  // namespace engine
