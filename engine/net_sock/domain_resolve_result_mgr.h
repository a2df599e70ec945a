// The addresses that DNS answers seen by the UDP path gave for each domain,
// kept so that the TCP path can name the domain of a connection that carries
// none (a game that connects to an address it resolved earlier).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/net_sock/dns_parser.h"

class DomainResolveResultMgr {
public:
    // The process-wide object, created on first use and never destroyed.
    static DomainResolveResultMgr& instance();

    // Records the lower-cased domain for each of the first `count` answer
    // slots (dotted IPv4 texts). A domain already recorded for an address is
    // not added twice.
    void add(int count, const char answers[][kDnsAnswerSlotSize], const std::string& domain);

    // Replaces *out with the domains recorded for addr (network order);
    // empty when it has none.
    void get_domains(std::uint32_t addr, std::set<std::string>* out) const;

    // The same as a list, in name order (the TCP path's seam).
    static std::vector<std::string> domains_for(std::uint32_t addr);

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::set<std::string>> by_address_;
};

// The answer texts each followed by "-" ("1.2.3.4-5.6.7.8-"); empty for a
// count below 1.
std::string join_dns_answers(int count, const char answers[][kDnsAnswerSlotSize]);
