// The engine's flow dispatcher: every captured flow reaches it as a local
// socket opened by a transfer_header; it decides by owner and destination
// whether the flow goes to a relay line or straight to its destination.
//
// This file holds the set-up of a session (listeners, generation, rate
// limiters) and the TCP path: the listener's thread accepts and gathers each
// connection's header, then one thread per TCP flow.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/net_sock/byte_rate_limiter.h"
#include "engine/net_sock/process_acc_rule.h"
#include "engine/net_sock/transfer_header.h"
#include "platform/owner_lookup.h"

// Asked before a direct connection or datagram to addr (network order): the
// adapter modes add a host route through the physical gateway there and
// return once it exists.
using UnaccCallback = void (*)(std::uint32_t addr);

// Domains learnt from DNS answers for an address (network order); supplied by
// the UDP path once it runs.
using DomainsForAddress = std::vector<std::string> (*)(std::uint32_t addr);

// Threads of the UDP and ICMP paths, started by their listener set-ups with
// the bound socket(s) and the generation; false when the thread could not be
// started (last error set).
using UdpPathStart = bool (*)(int listen_socket, std::uint16_t generation);
using IcmpPathStart = bool (*)(int listen_socket, int acc_server_socket, std::uint16_t generation);

// Whether a flag-1 header naming `name` may come from the peer socket
// peer_ip:peer_port (network order) of protocol; set by the provider mode.
// Without it no flag-1 header is taken.
using ProviderCheck = bool (*)(std::uint32_t peer_ip, std::uint16_t peer_port, int protocol,
                               const char* name);

class sock_dispatcher {
public:
    static sock_dispatcher& instance();

    // Stores the session's addresses (network order) and byte limits, raises
    // the generation (ending every thread of an earlier session after its
    // next poll) and sets up the TCP, UDP and ICMP listeners in that order.
    // listen_ip 127.0.0.1 in the adapter modes, 0 in the provider mode.
    // adapter_index: the adapter's link in the adapter modes (the owner
    // look-ups ask for sockets sending out of it), 0 in the provider mode.
    int iInit(std::uint32_t listen_ip, std::uint32_t local_ip, std::int64_t acc_limit,
              std::int64_t download_limit, UnaccCallback unacc, unsigned adapter_index = 0);

    int init_tcp_thread();
    int init_udp_thread();
    int init_icmp_thread();

    // Decides the flow and opens its remote side (see the TCP path). 0 with
    // the remote socket, the decision, its line and encrypt type; -1 on
    // failure (logged), the caller closes *remote when it is not -1.
    int send_first_tcp_data(int* remote, bool* accelerate, std::uint16_t* line,
                            std::uint8_t* encrypt, const transfer_header& header, char name[256],
                            std::uint32_t bind_ip, const std::uint8_t* first_data,
                            std::size_t first_length,
                            const plat::SocketIdentity* known_socket = nullptr);

    // The engine's own name lookup (see dns_resolve.cpp): one A query to each
    // resolver (the setting "dns_resolvers", default 114.114.114.114,
    // 114.114.115.115, 8.8.4.4; port 53) from a socket bound to bind_ip; the
    // addresses of the first usable answer, in answer order. Empty when
    // nothing was found within 500 ms of the last datagram, or at once for a
    // name too long to send.
    static std::vector<std::string> domain_resovle(std::uint32_t bind_ip,
                                                   const std::string& domain);

    // Raises the generation: every thread of the session ends after its next
    // poll (the manager's reset when no mode of its own choice started).
    void reset() { raise_generation(); }

    // What a session's flow threads wait on beside their sockets: readable
    // once the generation it was taken in has been raised, so that a flow
    // with nothing to carry sleeps until then instead of waking every poll
    // period. -1 when it could not be made (the flows then poll as before).
    class GenerationWake {
    public:
        GenerationWake();
        ~GenerationWake();
        GenerationWake(const GenerationWake&) = delete;
        GenerationWake& operator=(const GenerationWake&) = delete;
        int fd() const { return fd_; }
        void signal();

    private:
        int fd_ = -1;
    };
    std::shared_ptr<GenerationWake> generation_wake();

    std::uint16_t generation() const { return generation_.load(); }
    std::uint32_t local_ip() const { return local_ip_.load(); }
    std::uint32_t listen_ip() const { return listen_ip_.load(); }
    UnaccCallback unacc() const { return unacc_.load(); }
    ByteRateLimiter& limiter(int index) { return limiters_[index]; }

    // Seams of the paths built beside this one.
    static void set_udp_path(UdpPathStart start);
    static void set_icmp_path(IcmpPathStart start);
    static void set_domains_for_address(DomainsForAddress lookup);
    static void set_provider_check(ProviderCheck check);
    static ProviderCheck provider_check();
    // A flag-1 datagram is taken only in the provider mode and only from a
    // socket of a process listed in the published block under the header's
    // name (the header's name is cut to 255 bytes here). The verdict (an
    // owner lookup: sock_diag and /proc) is kept per sending socket and name
    // for kProviderVerdictMs, so the UDP and ICMP threads look a sender up
    // once, not at every datagram; setting a check forgets every verdict.
    static bool provider_sender_listed(const sockaddr_in& from, int protocol,
                                       transfer_header& header);
    static constexpr std::int64_t kProviderVerdictMs = 2000;
    static constexpr std::size_t kMaxProviderVerdicts = 4096;

    // Time allowed for the 288-byte transfer_header to arrive whole, and for
    // a connect to a line server or destination.
    static constexpr int kHeaderWaitMs = 10000;
    static constexpr int kConnectWaitMs = 10000;
    // Accepted connections wait for their header on the listener's thread,
    // without a thread each: at most this many of one user (the owner of the
    // peer socket), and in all; any further one is closed at once.
    static constexpr std::size_t kMaxHeaderWaitsPerUser = 128;
    static constexpr std::size_t kMaxHeaderWaits = 1024;
    // Adapter modes: flows whose socket is not the acting user's (another
    // user's, or none found when the header came), each direct on a thread
    // of its own, at most this many at a time; any further one is closed
    // as soon as its header is read. The acting user's flows are never
    // counted nor held.
    static constexpr std::size_t kMaxOtherOwnersFlows = 64;

private:
    struct ListenStart;
    struct FlowStart;
    static void tcp_listen_thread(ListenStart* start);
    static void tcp_dispatcher_thread(FlowStart* start);

    void raise_generation();

    std::atomic<std::uint16_t> generation_{0};
    std::mutex wake_mutex_;
    std::shared_ptr<GenerationWake> wake_;  // of the current generation
    std::atomic<std::uint32_t> local_ip_{0};
    std::atomic<std::uint32_t> listen_ip_{0};
    std::atomic<UnaccCallback> unacc_{nullptr};
    ByteRateLimiter limiters_[4];
    std::mutex listeners_mutex_;  // the three published listener addresses
};

// The resolvers of domain_resovle as network-order IPv4 addresses, read from
// the setting "dns_resolvers" (comma-separated dotted addresses; an entry that
// is not an address is skipped; unset or no usable entry: the built-in three).
std::vector<std::uint32_t> dns_resolver_addresses();

// The A query domain_resovle sends for domain, or empty when the name cannot
// be sent (over 237 characters, or a label over 63 bytes).
std::vector<std::uint8_t> build_dns_query(std::uint16_t id, const std::string& domain);

// The encrypt type of an accelerated flow: 2 for ports 80, 443, 8080 and 8443
// or when a server name was sniffed; otherwise the first entry of the rule's
// list whose port is the destination port or 0; else 0.
std::uint8_t choose_encrypt_type(std::uint16_t dst_port, bool name_sniffed,
                                 const std::vector<PortEncryptEntry>& list);
