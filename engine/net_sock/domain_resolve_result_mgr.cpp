/*
 * Maps each IPv4 address, in network order, to the set of lower-cased domains whose DNS answers
 * gave it. All access goes through one mutex in the process-wide instance. add fills the map from
 * answer slots, get_domains and domains_for read it, and join_dns_answers only formats slots as
 * text.
 */
#include "engine/net_sock/domain_resolve_result_mgr.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/net_sock/acc_domain_set.h"

DomainResolveResultMgr& DomainResolveResultMgr::instance() {
    static auto* mgr = new DomainResolveResultMgr();  // lives as long as the process
    return *mgr;
}

void DomainResolveResultMgr::add(int count, const char answers[][kDnsAnswerSlotSize],
                                 const std::string& domain) {
    const std::string lower = to_lower(domain);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count && i < kDnsAnswerSlots; ++i) {
        // One byte longer than a slot and zeroed, so the text ends with a NUL even when a slot
        // uses all 30 bytes.
        char text[kDnsAnswerSlotSize + 1] = {};
        std::memcpy(text, answers[i], kDnsAnswerSlotSize);
        by_address_[inet_addr(text)].insert(lower);
    }
}

void DomainResolveResultMgr::get_domains(std::uint32_t addr, std::set<std::string>* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_address_.find(addr);
    if (it == by_address_.end())
        out->clear();
    else
        *out = it->second;
}

std::vector<std::string> DomainResolveResultMgr::domains_for(std::uint32_t addr) {
    std::set<std::string> found;
    instance().get_domains(addr, &found);
    return std::vector<std::string>(found.begin(), found.end());
}

std::string join_dns_answers(int count, const char answers[][kDnsAnswerSlotSize]) {
    std::string out;
    for (int i = 0; i < count && i < kDnsAnswerSlots; ++i) {
        // strnlen limits each slot to 30 bytes whether or not it has a terminating NUL.
        out.append(answers[i], strnlen(answers[i], kDnsAnswerSlotSize));
        out += "-";
    }
    return out;
}
