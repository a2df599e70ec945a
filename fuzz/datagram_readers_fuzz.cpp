// libFuzzer target over the dispatcher's UDP and ICMP datagram readers: what
// the listeners take from the stack port (transfer_header and payload, every
// flag and sender), the replies of a session (relayed or direct, DNS or not,
// with the DNS answer reader behind them), the line's ICMP answers and the
// packets of the raw ICMP socket (any IPv4 header length). Nothing is sent:
// the paths' sends are replaced by no-ops, their sockets by unbound ones.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/net_sock/icmp_dispatcher.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/net_sock/udp_dispatcher.h"

namespace {

int plain_socket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

class QuietUdp : public UdpDispatcher {
public:
    QuietUdp(bool allow)
        : UdpDispatcher(plain_socket(), sock_dispatcher::instance().generation()), allow_(allow) {}
    // Without open() the owner-lookup socket's address stays zero: datagrams
    // "from" it are flag 3's.
    sockaddr_in pool() const { return pool_addr_; }

protected:
    void send_datagram(int, const std::uint8_t*, std::size_t, const sockaddr_in*) override {}
    bool stack_sender_allowed(const sockaddr_in&) override { return allow_; }
    void start_owner_lookup(const std::uint8_t*, std::size_t) override {}
    int open_session_socket() override { return plain_socket(); }

private:
    bool allow_;
};

class QuietIcmp : public IcmpDispatcher {
public:
    QuietIcmp(bool allow)
        : IcmpDispatcher(plain_socket(), plain_socket(), sock_dispatcher::instance().generation()),
          allow_(allow) {}

protected:
    void send_datagram(int, const std::uint8_t*, std::size_t, const sockaddr_in&) override {}
    bool stack_sender_allowed(const sockaddr_in&) override { return allow_; }
    // Every echo counts as the acting user's, so the accelerated reader runs
    // (and no socket table is read per input).
    bool echo_of_acting_user(std::uint32_t, std::uint16_t) override { return true; }
    int open_raw_socket() override { return plain_socket(); }

private:
    bool allow_;
};

bool set_up() {
    // Rules without lines: UDP direct, ICMP accelerated but no line known.
    ProcessAccConfig other;
    other.str_process_name = "other";
    other.acc_icmp = true;
    other.icmp_acc_line_type = 1;
    const std::uint32_t lo = htonl(INADDR_LOOPBACK);
    process_acc_info_mgr::instance().init({}, other, {}, {}, lo, "");
    sock_dispatcher::instance().iInit(lo, lo, 1 << 20, 1 << 20, nullptr);
    return true;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = set_up();
    (void)ready;
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::uint8_t* body = data + 1;
    const std::size_t length = std::min<std::size_t>(size - 1, kUdpDatagramBuffer - 300);
    std::vector<std::uint8_t> buffer(kUdpDatagramBuffer);

    {
        QuietUdp udp(control & 1);
        const sockaddr_in from = (control & 2) ? udp.pool() : loopback(5000);
        std::memcpy(buffer.data(), body, length);
        udp.on_listener_datagram(buffer.data(), length, from);
        // A second datagram of the same flow, as flag 3, meets the first's state.
        if (length >= sizeof(transfer_header)) {
            std::memcpy(buffer.data(), body, length);
            buffer[0] = kTransferOwnerFound;
            udp.on_listener_datagram(buffer.data(), length, udp.pool());
        }

        UdpSession session;
        session.accelerate = control & 4;
        session.dns = control & 8;
        session.domain = "example.org";
        session.socket = -1;
        const std::size_t at = session.accelerate ? kRelayUdpHeaderAt : kTransferHeaderSize;
        std::fill(buffer.begin(), buffer.end(), 0);
        std::memcpy(buffer.data() + at, body, length);
        udp.deliver_reply(session, buffer.data(), length, loopback(53));
    }
    {
        QuietIcmp icmp(control & 16);
        std::fill(buffer.begin(), buffer.end(), 0);
        std::memcpy(buffer.data(), body, length);
        icmp.on_request(buffer.data(), length, loopback(6000));
        icmp.on_answer(body, length, loopback(7000));
        std::fill(buffer.begin(), buffer.end(), 0);
        std::memcpy(buffer.data() + kTransferHeaderSize - 20, body, length);
        icmp.on_raw_packet(htonl(0x0a060608), buffer.data(), length, loopback(0));
    }
    return 0;
}
