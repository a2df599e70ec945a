#include "engine/net_sock/acc_domain_set.h"

#include <cstring>

AccDomainSet& AccDomainSet::instance() {
    static AccDomainSet* set = new AccDomainSet();  // lives as long as the process
    return *set;
}

void AccDomainSet::add(const std::string& name) {
    if (name.empty())
        return;
    std::string lower = to_lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(std::move(lower));
}

bool AccDomainSet::contains(const std::string& name) const {
    if (name.empty())
        return false;
    std::string lower = to_lower(name);
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(lower) != 0;
}

std::string to_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::uint16_t icmp_checksum(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < length; i += 2) {
        std::uint16_t word;
        std::memcpy(&word, p + i, 2);
        sum += word;
    }
    if (i < length) {
        std::uint16_t word = 0;
        std::memcpy(&word, p + i, 1);  // the odd byte first in memory
        sum += word;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}
