// sock_dispatcher::domain_resovle: the engine's own name lookup for direct
// TCP flows, asking three resolvers at once and taking the first usable answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/net_sock/dns_parser.h"
#include "engine/net_sock/name_sniff.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/net_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"

namespace {

// Used only when the dns_resolvers setting yields no valid IPv4 address. Each entry must be dotted
// IPv4 text, since inet_pton's result is not checked where these are read.
constexpr const char* kDefaultResolvers[] = {"114.114.114.114", "114.114.115.115", "8.8.4.4"};
constexpr std::uint16_t kDnsPort = 53;
// Each poll waits at most this long. The wait starts over after every datagram read, so datagrams
// that are not the answer can stretch the whole lookup past it.
constexpr int kAnswerWaitMs = 500;
// Upper bound in bytes, checked against both the encoded query and the domain's length plus 18.
constexpr std::size_t kMaxQuery = 255;

// The identifier for one query, read from getrandom. A reply is accepted only when its first two
// bytes match it.
std::uint16_t random_id() {
    std::uint16_t id = 0;
    if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id))) {
        // No entropy source: a weaker identifier still works, the sender is checked too.
        id = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(&id) ^ getpid());
    }
    return id;
}

}  // namespace

std::vector<std::uint32_t> dns_resolver_addresses() {
    std::vector<std::uint32_t> out;
    if (auto text = util::program_setting("dns_resolvers")) {
        std::size_t at = 0;
        // The loop runs while at <= size so the item after the last comma is read; an empty item,
        // as after a trailing comma, is skipped.
        while (at <= text->size()) {
            std::size_t comma = text->find(',', at);
            if (comma == std::string::npos)
                comma = text->size();
            std::string item = text->substr(at, comma - at);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.erase(item.begin());
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.pop_back();
            in_addr a{};
            if (util::is_ipv4_text(item) && inet_pton(AF_INET, item.c_str(), &a) == 1)
                out.push_back(a.s_addr);
            at = comma + 1;
        }
    }
    if (out.empty()) {
        for (const char* text : kDefaultResolvers) {
            in_addr a{};
            inet_pton(AF_INET, text, &a);
            out.push_back(a.s_addr);
        }
    }
    return out;
}

// Builds a DNS query: a 12-byte header with the given id, flags 0x0100 (recursion desired) and one
// question, then the name as length-prefixed labels, a zero byte, and type A, class IN. Empty
// labels are dropped, so a trailing or doubled dot changes nothing, and an empty domain asks for
// the root. Returns empty when a label is longer than 63 bytes or the query would pass 255 bytes.
std::vector<std::uint8_t> build_dns_query(std::uint16_t id, const std::string& domain) {
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id),
                                   0x01,
                                   0x00,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
    std::size_t at = 0;
    while (at <= domain.size()) {
        std::size_t dot = domain.find('.', at);
        if (dot == std::string::npos)
            dot = domain.size();
        std::size_t n = dot - at;
        if (n > 63)
            return {};
        if (n > 0) {
            q.push_back(static_cast<std::uint8_t>(n));
            q.insert(q.end(), domain.begin() + static_cast<std::ptrdiff_t>(at),
                     domain.begin() + static_cast<std::ptrdiff_t>(dot));
        }
        at = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {0, 1, 0, 1});
    // For a name without empty labels the query is exactly domain.size() + 18 bytes: "a.bc" gives
    // 12 + 6 (1 a 2 b c 0) + 4 = 22 = 4 + 18. The first check also rejects names whose extra dots
    // shrink the encoded query below that.
    if (domain.size() + 18 > kMaxQuery || q.size() > kMaxQuery)
        return {};
    return q;
}

std::vector<std::string> sock_dispatcher::domain_resovle(std::uint32_t bind_ip,
                                                         const std::string& domain) {
    std::vector<std::string> result;
    std::string shown = util::log_text(domain);
    std::uint16_t id = random_id();
    std::vector<std::uint8_t> query = build_dns_query(id, domain);
    if (query.empty()) {
        // No query can carry this name: there is no answer to wait for.
        LOG_ERROR("tcp domain %s resovle failed.", shown.c_str());
        return result;
    }

    // A datagram socket bound to bind_ip on a system-chosen port, so the queries leave from that
    // address. Every return below closes it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Socket creation failed errorcode:%u", plat::set_last_error_from_errno());
        return result;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bind_ip;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        LOG_ERROR("bind failed.errorcode:%u", plat::set_last_error_from_errno());
        close(fd);
        return result;
    }
    // Non-blocking so the recvfrom after each poll cannot stall.
    util::set_non_blocking(fd);

    std::vector<std::uint32_t> resolvers = dns_resolver_addresses();
    // Each resolver gets the same query and id. A failed sendto is not checked; the wait below
    // ends the lookup if nothing answers.
    for (std::uint32_t r : resolvers) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = r;
        to.sin_port = htons(kDnsPort);
        sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        LOG_INFO("send domain:%s dns resolve pkg to %s", shown.c_str(),
                 util::ip_port_to_text(r, kDnsPort).c_str());
    }

    // Large enough for any UDP payload, so no answer is cut short.
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        util::PollEntry entry{fd, util::kPollIn, 0};
        // A timeout or a poll error ends the lookup. result is still empty here, since a usable
        // answer breaks out of the loop at once.
        if (util::poll_sockets(&entry, 1, kAnswerWaitMs) <= 0) {
            LOG_ERROR("tcp domain %s resovle failed.", shown.c_str());
            break;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0)
            continue;
        bool from_resolver = false;
        for (std::uint32_t r : resolvers) {
            if (from.sin_addr.s_addr == r && from.sin_port == htons(kDnsPort))
                from_resolver = true;
        }
        // Answers are taken only from port 53 of one of the resolvers and only with the query's
        // id. Anything else is dropped and the wait goes on.
        if (!from_resolver || n < 2 || ((buffer[0] << 8) | buffer[1]) != id)
            continue;
        char name[256] = {};
        std::uint16_t type = 0;
        int count = 0;
        char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
        std::string sender = util::sockaddr_to_text(from);
        // A nonzero return means no A address was copied or the message did not parse; the lookup
        // then keeps waiting for another resolver's answer.
        if (dns_answer_addresses(buffer.data(), static_cast<std::size_t>(n), name, &type, &count,
                                 slots) != 0) {
            LOG_ERROR("tcp dns parse error. dnsserver:%s", sender.c_str());
            continue;
        }
        std::string joined;
        // count is at most kDnsAnswerSlots under the parser's contract. joined serves only the log
        // line.
        for (int i = 0; i < count; ++i) {
            result.emplace_back(slots[i]);
            joined += slots[i];
            joined += '-';
        }
        std::string asked = util::log_text(name);
        LOG_INFO("tcp dns parse %s domain_ip:%s req_type:%d req_domain:%s srvip:%s srcport:%hu",
                 asked.c_str(), joined.c_str(), type, shown.c_str(),
                 util::inet_ntoa_string(from.sin_addr).c_str(), ntohs(from.sin_port));
        break;
    }
    close(fd);
    return result;
}
