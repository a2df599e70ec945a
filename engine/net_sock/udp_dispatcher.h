// The dispatcher's UDP path: one thread receives every captured UDP datagram
// (a transfer_header, then the payload) on the dispatcher's UDP listener,
// groups datagrams into sessions by their local source, has the owner of a
// new flow looked up on a worker pool, decides each session once, and sends
// its datagrams to the line server's UDP relay port behind a relay_udp_header
// or directly from the physical address. Replies go back, headed, to the
// address that delivered the flow.
//
// relay_udp_header (9 bytes, directly in front of the payload, network order):
//   0 u8 type (1 deliver to the named destination, 2 a DNS query the line
//        server answers itself; not read in replies)
//   1 u32 IPv4 (to the line: destination; from it: the remote party)
//   5 u16 port (as above)
//   7 u16 the application's source port (not read in replies)
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/net_sock/local_sender.h"
#include "engine/net_sock/server_protocol.h"
#include "engine/net_sock/transfer_header.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

class TaskQueue;

inline constexpr std::size_t kRelayUdpHeaderSize = 9;
inline constexpr std::uint8_t kRelayUdpDeliver = 1;
inline constexpr std::uint8_t kRelayUdpDnsQuery = 2;
// Where a relayed datagram's relay header starts in the datagram buffer.
inline constexpr std::size_t kRelayUdpHeaderAt = kTransferHeaderSize - kRelayUdpHeaderSize;

inline constexpr std::size_t kUdpDatagramBuffer = 65535;
inline constexpr int kUdpOwnerWorkers = 30;
inline constexpr std::int64_t kDnsSessionIdleMs = 2000;
inline constexpr std::int64_t kUdpSessionIdleMs = 900000;
// Bounds against a local sender that invents sources.
inline constexpr std::size_t kMaxUdpSessions = 8192;
inline constexpr std::size_t kMaxOwnerLookups = 1024;
inline constexpr std::size_t kMaxQueuedPerLookup = 64;
// An owner lookup whose answer has not come back by then is given up.
inline constexpr std::int64_t kOwnerLookupGiveUpMs = 5000;
// A session whose application has sent nothing for this long asks again who
// holds its source port before it forwards the next datagram: the socket
// that opened it may have closed and another user's may hold the port now.
inline constexpr std::int64_t kOwnerRecheckMs = 100;
// A busy session asks again at least this often, and before the first
// datagram to a destination it has not sent to yet: a socket that took the
// port while datagrams kept coming is carried for at most this long.
inline constexpr std::int64_t kOwnerRecheckBusyMs = 500;
// Destinations a session remembers as confirmed for its owner (a new one
// beyond these replaces the oldest).
inline constexpr std::size_t kSessionDestinations = 16;
// Sessions of sockets that are not the acting user's (another user's, or
// one whose owner was not found): at most this many at a time, the least
// recently used one ended to make room for a new one, and each ended after
// this long unused. A full table ends one of them before it refuses a
// session of the acting user's.
inline constexpr std::size_t kMaxUnownedUdpSessions = 256;
inline constexpr std::int64_t kUnownedUdpSessionIdleMs = 30000;
// Owner-lookup workers that may wait to ask again for a socket not found at
// once; any further lookup that finds nothing answers at once.
inline constexpr int kMaxRetryingOwnerLookups = 4;

// Writes the 9-byte header at `at`; ip and ports in network order.
void write_relay_udp_header(std::uint8_t* at, std::uint8_t type, std::uint32_t ip,
                            std::uint16_t port, std::uint16_t src_port);

// The session key of a source (both in network order): ip << 16 | port.
std::uint64_t udp_flow_key(std::uint32_t ip, std::uint16_t port);

struct UdpSession {
    std::uint32_t src_ip = 0;
    std::uint16_t src_port = 0;
    std::uint32_t reply_ip = 0;
    std::uint16_t reply_port = 0;
    int socket = -1;
    bool accelerate = false;
    // False for a flow of another user, or whose owner is unknown: direct,
    // never meeting a rule, and its DNS answers teach the engine nothing.
    bool owned = true;
    bool dns = false;
    std::uint32_t dns_server_ip = 0;    // network order
    std::uint16_t dns_server_port = 0;  // host order
    std::uint32_t dst_ip = 0;           // DNS sessions: the server the application asked
    std::uint16_t dst_port = 0;
    std::string domain;
    std::uint16_t line = 0;
    std::int64_t last_use = 0;
    // Made from an owner lookup (adapter modes): serves the owner it found
    // alone, asked again after kOwnerRecheckMs without a datagram from the
    // application (monotonic ms of the last one).
    bool looked_up = false;
    std::int64_t last_request = 0;
    // When the owner was last found the same (monotonic ms), and the
    // destinations (udp_flow_key form) its datagrams went to since it was
    // made, each confirmed by a lookup.
    std::int64_t checked_at = 0;
    std::vector<std::uint64_t> destinations;
    std::set<std::uint64_t> logged_keys;
    std::string process_name;
    LineServerState line_server;
    // Direct sessions: whether a datagram went to 8.8.8.8 (sent on to 8.8.4.4)
    // and whether one went to 8.8.4.4 itself, so that answers from 8.8.4.4 can
    // be shown coming from the server the application asked.
    bool sent_to_google_dns = false;
    bool sent_to_other_google_dns = false;
};

class UdpDispatcher {
public:
    // listener: the bound UDP listener (owned from now on); generation: the
    // dispatcher's at the start.
    UdpDispatcher(int listener, std::uint16_t generation);
    // The thread's end: closes the listener and every session socket, lets
    // the owner-lookup workers finish and closes their socket.
    virtual ~UdpDispatcher();
    UdpDispatcher(const UdpDispatcher&) = delete;
    UdpDispatcher& operator=(const UdpDispatcher&) = delete;

    // Creates the owner-lookup socket and worker pool. False when the socket
    // cannot be made (logged).
    bool open();
    // The passes, until the generation changes, the poll fails or the
    // listener reports an error.
    void run();
    // One pass; false when the thread is to end.
    bool pass(int poll_ms);

    // A datagram as received on the listener from `from`, held in a buffer of
    // kUdpDatagramBuffer bytes.
    void on_listener_datagram(std::uint8_t* buffer, std::size_t length, const sockaddr_in& from);
    // A reply received on a session's socket: for an accelerated session
    // `received` bytes from kRelayUdpHeaderAt on (relay header and payload),
    // for another the payload from kTransferHeaderSize on.
    void deliver_reply(UdpSession& session, std::uint8_t* buffer, std::size_t received,
                       const sockaddr_in& from);

    // Leaves the listener open at the end (its creator closes it).
    void release_listener() { listener_ = -1; }

    std::size_t live_sessions() const { return live_.size(); }
    std::size_t pending_sessions() const { return pending_add_.size(); }
    std::size_t owner_lookups() const { return lookups_.size(); }
    // Sessions live or waiting to be added whose flow is not the acting
    // user's (owned false), ended ones aside.
    std::size_t unowned_sessions() const;

protected:
    // Seams for tests and fuzzing: every send of the path, the check that a
    // flag-0 datagram comes from the stack port, and the owner lookup.
    virtual void send_datagram(int fd, const std::uint8_t* data, std::size_t length,
                               const sockaddr_in* to);
    virtual bool stack_sender_allowed(const sockaddr_in& from);
    virtual void start_owner_lookup(const std::uint8_t* datagram, std::size_t length);
    // A session's own socket, bound to the physical address; -1 when it
    // cannot be made (logged).
    virtual int open_session_socket();

    int listener_ = -1;
    sockaddr_in listener_addr_{};  // as bound
    sockaddr_in target_addr_{};    // where the owner-lookup workers send
    int pool_socket_ = -1;
    sockaddr_in pool_addr_{};

private:
    struct ReceiveBatch;
    struct SendBatch;
    struct Lookup {
        std::int64_t started = 0;  // monotonic
        std::deque<std::vector<std::uint8_t>> queued;
        // The periodic check of a busy session: the datagram it carries went
        // on at once, and so do the next ones to the session's known
        // destinations without a pause (`hold` false), so that a steady flow
        // never waits for it; anything else waits behind it.
        bool sent = false;
        bool hold = true;
    };

    void apply_pending();
    void sweep(std::int64_t now);
    UdpSession* create_session(const transfer_header& header, std::uint64_t key,
                               const std::uint8_t* payload, std::size_t payload_length);
    void forward(UdpSession& session, std::uint8_t* buffer, std::size_t length);
    // Whether a datagram from the stack port may go on the looked-up session
    // without asking for its owner again (see kOwnerRecheckBusyMs).
    static bool owner_still_known(const UdpSession& session, const transfer_header& header,
                                  std::int64_t now);
    // The same but for the busy interval: no pause, a known destination.
    static bool steady(const UdpSession& session, const transfer_header& header, std::int64_t now);
    // Notes that the owner lookup confirmed the session for the datagram.
    static void confirm_owner(UdpSession& session, const std::uint8_t* datagram, std::int64_t now);
    // Sessions counted against the table's bound (ended ones aside).
    std::size_t sessions_in_use() const;
    // Forgets the keys of ended sessions, then, while at least `at_least`
    // sessions are not the acting user's, ends the least recently used of
    // them; true when it ended one.
    bool end_least_used_unowned(std::size_t at_least);
    // Closes the session of `key` (live or waiting to be added).
    void end_session(std::uint64_t key);
    // The replies waiting on the session's socket, up to a pass's share.
    void receive_replies(UdpSession& session);
    // Takes the datagrams waiting on the listener, up to a pass's share.
    void receive_listener();
    // Sends what send_datagram queued while a batch was served.
    void flush_sends();
    // The pass's wall-clock time (read when called outside a pass).
    std::int64_t now() const { return now_ != 0 ? now_ : util::monotonic_ms(); }
    bool refuse(const char* why, const transfer_header& header, const sockaddr_in& from);

    std::uint16_t generation_ = 0;
    std::map<std::uint64_t, UdpSession> live_;
    std::map<std::uint64_t, UdpSession> pending_add_;
    std::map<std::uint64_t, UdpSession> pending_remove_;
    std::map<std::uint64_t, Lookup> lookups_;
    std::vector<util::PollEntry> entries_;  // grown with the table, never shrunk
    std::int64_t now_ = 0;
    std::int64_t last_sweep_ = 0;
    // Datagrams are taken (recvmmsg) and sent (sendmmsg) a batch at a time;
    // while a batch is served, send_datagram queues what it is given, which
    // stays where it is until flush_sends.
    std::unique_ptr<ReceiveBatch> receive_;
    std::unique_ptr<SendBatch> send_;
    bool batching_ = false;
    std::shared_ptr<std::mutex> send_lock_;
    std::unique_ptr<TaskQueue> tasks_;
    OwnSenderCheck stack_check_;
    std::int64_t last_refusal_log_ = 0;
    std::uint64_t refusals_ = 0;
    std::int64_t last_full_log_ = 0;
    std::int64_t last_eviction_log_ = 0;
    std::uint64_t evictions_ = 0;
    // Keys of the sessions made not owned (some may have ended since).
    std::set<std::uint64_t> unowned_;
};

// The UDP path's thread, started by the dispatcher's UDP listener set-up.
// False when the thread cannot be started.
bool start_udp_dispatcher_thread(int listen_socket, std::uint16_t generation);
