// Switching IPv6 off on a link and back on. What was switched off is written
// to a journal file before the switch, so it is switched back on at the stop,
// at shut-down, and at the next engine start after a crash.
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
    // it was on is recorded in the journal first. 0; -1 when the link name is
    // not a plain name, the journal cannot be written (nothing is switched
    // then) or the sysctl cannot be read or written.
    int switch_off(const std::string& link);

    // Switches IPv6 back on on every link the journal holds for this network
    // namespace (links that are gone are skipped) and drops them from the
    // journal; entries of other namespaces stay. The number switched on, or
    // -1 when the journal cannot be rewritten.
    int restore();

    const std::string& journal_path() const { return journal_; }

private:
    std::string journal_;
    std::string root_;
    std::mutex mutex_;
};

}  // namespace engine
