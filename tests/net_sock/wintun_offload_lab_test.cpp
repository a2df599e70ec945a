// The adapter library's offloads against the real kernel, in a network
// namespace of the test's own: a TCP connection of the namespace runs through
// the adapter, whose packets the test turns around (a reflector swapping
// addresses), so every byte is read from the adapter as the kernel's large
// segments and written back in runs the library merges. Megabytes go both
// ways and arrive whole (SHA-256), and the counters show the kernel did hand
// over and take large segments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/wintun/wintun.h"
#include "engine/wintun/wintun_offload.h"
#include "tests/lab/vlab.h"
#include "tests/net_sock/packets.h"

namespace {

using testpkt::Bytes;

constexpr std::uint32_t kLocal = testpkt::ip(10, 7, 7, 8);    // the adapter's address
constexpr std::uint32_t kPeer = testpkt::ip(10, 7, 7, 9);     // what the client connects to
constexpr std::uint32_t kMirror = testpkt::ip(10, 7, 7, 10);  // the client as the server sees it
// 6 MiB in each direction, more than the 4 MiB ring holds at once, so both rings are reused many
// times over during the transfer.
constexpr std::size_t kBytes = 6 << 20;

// Returns the digest as lowercase hex, two characters per byte (64 for SHA-256), so a mismatch
// prints readably in gtest's EXPECT_EQ.
std::string sha256(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Deterministic bytes from a linear congruential step, keeping only the top 8 bits of each state
// because the low bits of a power-of-two-modulus generator cycle quickly; seeds 1 and 2 give the
// two directions different streams, so crossed data would show in the hashes.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// Turns a packet of the connection around: client to peer becomes mirror to
// local (the server's side), local to mirror becomes peer to local. Both
// checksums are made anew. False for anything else.
bool turn_around(std::uint8_t* p, std::uint32_t size) {
    // At least 40 bytes (20 of IPv4 header plus 20 of TCP), version 4, protocol 6 (TCP); anything
    // else goes back to the caller as false and is counted as foreign.
    if (size < 40 || (p[0] >> 4) != 4 || p[9] != 6)
        return false;
    // Edited in a copy because the testpkt helpers work on Bytes; the result is copied back over
    // the caller's buffer at the end.
    Bytes view(p, p + size);
    const std::uint32_t src = testpkt::get32(view, 12);
    const std::uint32_t dst = testpkt::get32(view, 16);
    std::uint32_t new_src, new_dst;
    if (src == kLocal && dst == kPeer) {
        new_src = kMirror;
        new_dst = kLocal;
    } else if (src == kLocal && dst == kMirror) {
        new_src = kPeer;
        new_dst = kLocal;
    } else {
        return false;
    }
    testpkt::put32(view, 12, new_src);
    testpkt::put32(view, 16, new_dst);
    // Header length from the low nibble in 32-bit words, e.g. 5 gives 20 bytes, which is where the
    // TCP header starts.
    const std::size_t ihl = (view[0] & 0x0F) * 4u;
    // The checksum field is zeroed first so the old value does not enter the new sum.
    testpkt::put16(view, 10, 0);
    testpkt::put16(view, 10, testpkt::checksum(view.data(), ihl));
    // TCP segment length (header plus payload), taken from the packet's size; it feeds the
    // pseudo-header, and the TCP checksum sits 16 bytes into the TCP header.
    const std::size_t tl = size - ihl;
    testpkt::put16(view, ihl + 16, 0);
    testpkt::put16(
        view, ihl + 16,
        testpkt::checksum(view.data() + ihl, tl, testpkt::pseudo_sum(new_src, new_dst, 6, tl)));
    std::memcpy(p, view.data(), size);
    return true;
}

// Loops over short sends; MSG_NOSIGNAL turns a closed peer into a failed return instead of a
// SIGPIPE that would end the test process. The final shutdown sends FIN, which is what lets the
// other side's recv_all see end of stream.
bool send_all(int s, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return shutdown(s, SHUT_WR) == 0;
}

// Collects until recv returns 0 (the peer's FIN), an error, or 20 seconds pass with nothing
// readable; a short result is not reported here but by the size and hash checks.
Bytes recv_all(int s) {
    Bytes out;
    std::uint8_t buffer[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            break;  // stalled: the sums below tell
        ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

TEST(WintunOffloadLab, MegabytesBothWaysGoThroughLargeSegments) {
    // The namespace keeps the adapter, its address and the TCP connection away from the host's own
    // interfaces.
    vlab::Namespace ns("tunoff");
    if (!ns.ok()) {
        if (vlab::under_ci())
            FAIL() << "network namespaces are needed under CI";
        GTEST_SKIP() << "network namespaces not available (needs root)";
    }
    // IPv6 is off so the kernel's neighbour discovery puts no packets into the adapter; the
    // reflector would count them as foreign, and foreign is expected to stay 0.
    ns.in([] {
        for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                              "/proc/sys/net/ipv6/conf/default/disable_ipv6"})
            std::ofstream(f) << "1\n";
        return 0;
    });
    WINTUN_ADAPTER_HANDLE adapter =
        ns.in([] { return WintunCreateAdapter(u"vtunoff", u"vestorila", nullptr); });
    ASSERT_NE(adapter, nullptr);
    // A 4 MiB ring; the queue-length check below depends on this same size.
    WINTUN_SESSION_HANDLE session = ns.in([&] { return WintunStartSession(adapter, 4 << 20); });
    ASSERT_NE(session, nullptr);
    // Without the offload the counters checked at the end could never move, so the test stops
    // here.
    ASSERT_TRUE(wintun_offload_counts(session).enabled);
    // The kernel's queue for the reader holds the ring's worth of MTU-sized
    // packets: 4 MiB / 1500.
    const int qlen = ns.in([] {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "vtunoff", IFNAMSIZ - 1);
        // -1 when the ioctl fails, which then fails the check; 4 MiB / 1500 is 4194304 / 1500 =
        // 2796 in integer division.
        const int n = ioctl(s, SIOCGIFTXQLEN, &ifr) == 0 ? ifr.ifr_qlen : -1;
        close(s);
        return n;
    });
    EXPECT_EQ(qlen, (4 << 20) / 1500);
    ASSERT_TRUE(ns.ip({"addr", "add", "10.7.7.8/24", "dev", "vtunoff"}));

    std::atomic<bool> stop{false};
    std::atomic<int> foreign{0};
    // Runs until stop is set; it is the only thing moving packets, so every connection step,
    // handshake included, waits on it.
    std::thread reflector([&] {
        const int event = WintunGetReadWaitEvent(session);
        std::vector<std::uint8_t*> out;
        while (!stop.load()) {
            pollfd p{event, POLLIN, 0};
            // The 50 ms timeout bounds how long the loop takes to notice stop once the transfers
            // are over.
            if (poll(&p, 1, 50) != 1)
                continue;
            // A pass: everything waiting, sent back together, marked ready
            // last first as the engine does.
            out.clear();
            std::uint32_t size = 0;
            // At most 128 packets per pass; anything left over is picked up on the next wake-up.
            while (out.size() < 128) {
                std::uint8_t* packet = WintunReceivePacket(session, &size);
                if (!packet)
                    break;
                // The packet is copied and released at once, so its room in the receive ring frees
                // before the reply is written.
                Bytes copy(packet, packet + size);
                WintunReleaseReceivePacket(session, packet);
                if (!turn_around(copy.data(), size)) {
                    ++foreign;
                    continue;
                }
                // When the send ring has no room the packet is dropped and left to TCP's
                // retransmission; dropped packets are not counted anywhere.
                std::uint8_t* room = WintunAllocateSendPacket(session, size);
                if (room) {
                    std::memcpy(room, copy.data(), size);
                    out.push_back(room);
                }
            }
            // Allocation order is the order the kernel gets the packets, so marking the first one
            // last holds back the whole pass until then, handing the library a full run it can
            // merge.
            for (auto it = out.rbegin(); it != out.rend(); ++it)
                WintunSendPacket(session, *it);
        }
    });

    // Bound to the adapter's own address on port 7001; the server's traffic to kMirror is what the
    // reflector turns into kPeer.
    const int listener = ns.in([] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7001);
        a.sin_addr.s_addr = htonl(kLocal);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 4) != 0) {
            close(s);
            return -1;
        }
        return s;
    });
    ASSERT_GE(listener, 0);
    // connect blocks until the handshake has gone through the reflector twice, which is why the
    // reflector thread starts first.
    const int client = ns.in([] {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7001);
        a.sin_addr.s_addr = htonl(kPeer);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(s);
            return -1;
        }
        return s;
    });
    ASSERT_GE(client, 0);
    pollfd p{listener, POLLIN, 0};
    // Up to 5 seconds for the accepted connection to be ready.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const int server = accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_GE(server, 0);
    // The server sees the client as kMirror, which shows the rewriting worked in both directions.
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kMirror);

    const Bytes up = pattern(kBytes, 1);
    const Bytes down = pattern(kBytes, 2);
    Bytes got_up, got_down;
    // Both directions run at once: three threads, plus the main thread reading the client side.
    std::thread client_send([&] { send_all(client, up); });
    std::thread server_send([&] { send_all(server, down); });
    std::thread server_recv([&] { got_up = recv_all(server); });
    got_down = recv_all(client);
    client_send.join();
    server_send.join();
    server_recv.join();
    // stop is set only after every join, so the reflector keeps carrying FINs and last ACKs until
    // both streams have ended.
    stop.store(true);
    reflector.join();

    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_EQ(sha256(got_up), sha256(up));
    EXPECT_EQ(got_down.size(), down.size());
    EXPECT_EQ(sha256(got_down), sha256(down));

    const WintunOffloadCounts counts = wintun_offload_counts(session);
    EXPECT_GT(counts.large_reads, 0u);
    // More than two packets per large read on average, e.g. 100 large reads need at least 201
    // split packets, so the kernel really handed over multi-segment buffers.
    EXPECT_GT(counts.split_packets, 2 * counts.large_reads);
    EXPECT_GT(counts.coalesced_writes, 0u);
    // Likewise each merged write must carry more than two packets on average.
    EXPECT_GT(counts.coalesced_packets, 2 * counts.coalesced_writes);
    EXPECT_EQ(counts.bad_reads, 0u);
    EXPECT_EQ(counts.refused_writes, 0u);
    EXPECT_EQ(counts.failed_writes, 0u);
    EXPECT_EQ(foreign.load(), 0);
    // Stored as properties of the test in gtest's XML output, alongside the printed line.
    RecordProperty("large_reads", std::to_string(counts.large_reads));
    RecordProperty("coalesced_writes", std::to_string(counts.coalesced_writes));
    std::printf("large reads %llu (%llu packets), large writes %llu (%llu packets)\n",
                static_cast<unsigned long long>(counts.large_reads),
                static_cast<unsigned long long>(counts.split_packets),
                static_cast<unsigned long long>(counts.coalesced_writes),
                static_cast<unsigned long long>(counts.coalesced_packets));

    close(client);
    close(server);
    close(listener);
    // The session ends before the adapter closes, and the close runs inside the namespace where
    // the adapter lives.
    WintunEndSession(session);
    ns.in([&] {
        WintunCloseAdapter(adapter);
        return 0;
    });
}

}  // namespace
