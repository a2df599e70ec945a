// Domains resolved through a relay line's DNS server (added by the UDP path),
// asked by the TCP path; lower-cased, process-wide, never emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class AccDomainSet {
public:
    static AccDomainSet& instance();

    void add(const std::string& name);             // an empty name is ignored
    bool contains(const std::string& name) const;  // an empty name is never contained

private:
    mutable std::mutex mutex_;
    std::set<std::string> names_;
};

// A copy with the ASCII letters lower-cased (the C locale's tolower).
std::string to_lower(const std::string& text);

// The Internet checksum (RFC 1071) over bytes in memory order: the result is
// stored into a header as it is, without byte swapping.
std::uint16_t icmp_checksum(const void* data, std::size_t length);
