// The relay node's UDP side on 127.0.0.1: relayed datagrams of type 1 reach
// their destination and the replies come back headed by who answered; type
// 2 goes to the DNS upstream; ICMP probes are answered after the delay.
#include "tests/peers/relay_node/udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Binds to loopback port 0 and reports the port the kernel chose; errors are not checked.
int udp_socket(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void send_to(int fd, std::uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Returns empty bytes on a timeout or a failed read, so a missing datagram fails the comparison
// instead of blocking. The 2048-byte buffer truncates anything larger.
Bytes receive(int fd, sockaddr_in* from = nullptr, int timeout_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return {};
    std::uint8_t b[2048];
    sockaddr_in f{};
    socklen_t len = sizeof(f);
    ssize_t n = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (from)
        *from = f;
    return n < 0 ? Bytes{} : Bytes(b, b + n);
}

Bytes relay_header(std::uint8_t type, std::uint16_t port, std::uint16_t src_port) {
    Bytes h = {type, 127, 0, 0, 1, 0, 0, 0, 0};
    h[5] = static_cast<std::uint8_t>(port >> 8);
    h[6] = static_cast<std::uint8_t>(port);
    h[7] = static_cast<std::uint8_t>(src_port >> 8);
    h[8] = static_cast<std::uint8_t>(src_port);
    return h;
}

}  // namespace

TEST(UdpRelay, RelaysBothTypesAndAnswersProbes) {
    std::uint16_t dest_port = 0, upstream_port = 0, client_port = 0;
    int dest = udp_socket(&dest_port);
    int upstream = udp_socket(&upstream_port);
    int client = udp_socket(&client_port);
    peers::UdpRelaySetup setup;
    setup.address = "127.0.0.1";
    setup.icmp_delay_ms = 30;
    setup.icmp_reply_from = "192.0.2.9";
    setup.dns_upstream = "127.0.0.1:" + std::to_string(upstream_port);
    peers::UdpRelay relay;
    ASSERT_TRUE(relay.listen(setup));
    ASSERT_TRUE(relay.start());

    Bytes d = relay_header(1, dest_port, 999);
    d.push_back('h');
    d.push_back('i');
    send_to(client, relay.port(), d);
    sockaddr_in node{};
    // `node` receives the address of the relay's flow socket for this client, which is where the
    // destination must reply.
    EXPECT_EQ(receive(dest, &node), (Bytes{'h', 'i'}));
    sendto(dest, "yo", 2, 0, reinterpret_cast<sockaddr*>(&node), sizeof(node));
    Bytes back = receive(client);
    // 11 bytes is the 9-byte header plus "yo".
    ASSERT_EQ(back.size(), 11u);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(Bytes(back.begin() + 1, back.begin() + 5), (Bytes{127, 0, 0, 1}));
    EXPECT_EQ((back[5] << 8) | back[6], dest_port);
    EXPECT_EQ(back[9], 'y');

    // For type 2, the destination in the header is ignored and the payload goes to the configured
    // upstream.
    Bytes q = relay_header(2, 53, 999);
    q.push_back('q');
    send_to(client, relay.port(), q);
    EXPECT_EQ(receive(upstream), (Bytes{'q'}));

    // A 3-byte datagram is shorter than the header, so it should only raise `short_datagrams()`.
    send_to(client, relay.port(), Bytes{1, 2, 3});
    const auto sent = std::chrono::steady_clock::now();
    send_to(client, relay.port(), Bytes{9, 0x34, 0x12, 3, 0, 198, 51, 100, 7});
    Bytes answer = receive(client);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
    // Bytes 5–8 of the answer carry `icmp_reply_from` instead of the probe's destination.
    EXPECT_EQ(answer, (Bytes{9, 0x34, 0x12, 3, 0, 192, 0, 2, 9}));
    EXPECT_GE(ms, 30);

    // Stops first, so the loop thread has finished before the counters and records are read.
    relay.stop();
    EXPECT_EQ(relay.short_datagrams(), 1u);
    ASSERT_EQ(relay.probes().size(), 1u);
    EXPECT_EQ(relay.probes()[0].id, 0x1234);
    EXPECT_EQ(relay.probes()[0].destination, "198.51.100.7:0");
    // Only the type-1 and type-2 datagrams are recorded; the short datagram and the probe are not.
    ASSERT_EQ(relay.datagrams().size(), 2u);
    EXPECT_EQ(relay.datagrams()[0].src_port, 999);
    EXPECT_EQ(relay.datagrams()[1].type, 2);
    close(dest);
    close(upstream);
    close(client);
}
