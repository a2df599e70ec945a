// The UDP relay side of a relay-line node for tests, written from the wire
// formats alone. One UDP port takes two kinds of datagrams from clients:
//
// Relayed datagrams: a 9-byte header, then the payload (network order):
//   0 u8 type (low 4 bits: 1 deliver to the named destination; 2 a DNS query
//        the node answers itself)
//   1 u32 destination IPv4   5 u16 destination port   7 u16 client's source port
// The node sends the payload from a socket of its own per client address
// (type 2: to its DNS upstream) and returns every reply to the client behind
// the same header naming the party that answered (type 1, source port 0).
//
// ICMP probes, 9 bytes:
//   0 u8 9   1 u16 id (little-endian)   3 u16 line (little-endian)
//   5 u32 the echo request's destination (network order)
// The node answers with the same 9 bytes after its delay; the address at 5
// names who the echo reply comes from (the destination unless set).
//
// One thread serves every socket, taking and sending datagrams in batches
// (recvmmsg/sendmmsg) so that a benchmark's stream is not bound by it. ICMP
// answers are sent by a thread of their own at their due time, with a
// real-time priority where the system allows it, so that the imposed delay
// holds on a busy machine.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct UdpRelaySetup {
    std::string address;          // IPv4 text of the namespace the socket is made in
    std::uint16_t port = 0;       // 0: any free port (see port())
    int icmp_delay_ms = 0;        // delay before a probe is answered
    int icmp_answers = 1;         // answers per probe (0: silent)
    std::string icmp_reply_from;  // address named in the answer; empty: the destination
    std::string dns_upstream;     // "address:port" for type-2 queries; empty: dropped
    bool record = true;           // keep every datagram and probe for datagrams()/probes()
};

struct SeenRelayDatagram {
    std::string peer;  // the client, "address:port"
    int type = 0;
    std::string destination;  // "address:port"
    std::uint16_t src_port = 0;
    std::vector<std::uint8_t> payload;
};

struct SeenIcmpProbe {
    std::string peer;
    std::uint16_t id = 0;
    std::uint16_t line = 0;
    std::string destination;
};

class UdpRelay {
public:
    UdpRelay() = default;
    ~UdpRelay();  // stops
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Binds (in the calling thread's namespace).
    bool listen(const UdpRelaySetup& setup, std::string* why = nullptr);
    std::uint16_t port() const { return port_; }
    bool start();
    void stop();

    std::vector<SeenRelayDatagram> datagrams() const;
    std::vector<SeenIcmpProbe> probes() const;
    std::size_t short_datagrams() const { return short_.load(); }
    std::size_t replies_returned() const { return returned_.load(); }
    std::size_t relayed() const { return relayed_.load(); }

private:
    struct Pending {
        std::int64_t due_us = 0;
        sockaddr_in to{};
        std::uint8_t message[9] = {};
    };
    struct Batch;
    void loop();
    void answer_loop();
    void on_client(const std::uint8_t* data, std::size_t length, const sockaddr_in& from,
                   Batch& out);
    void drain_replies(int flow_fd, const sockaddr_in& client, Batch& in, Batch& out);

    UdpRelaySetup setup_;
    int fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in upstream_{};
    std::thread thread_;
    std::thread answer_thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> short_{0};
    std::atomic<std::size_t> returned_{0};
    std::atomic<std::size_t> relayed_{0};
    // One socket per client address, toward the destinations.
    std::map<std::uint64_t, std::pair<int, sockaddr_in>> flows_;
    std::mutex pending_mutex_;  // pending_, shared with the answer thread
    std::condition_variable pending_cv_;
    std::vector<Pending> pending_;
    mutable std::mutex mutex_;
    std::vector<SeenRelayDatagram> datagrams_;
    std::vector<SeenIcmpProbe> probes_;
};

}  // namespace peers
