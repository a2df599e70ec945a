// The dispatcher's ICMP path: one thread receives every captured ICMP echo
// request (a transfer_header, then the ICMP message) on the dispatcher's ICMP
// listener. An accelerated request is kept and announced to the line server
// by a relay_icmp_message on its UDP relay port; the line server's answer
// turns the kept request into the echo reply. Any other request goes out from
// a raw ICMP socket bound to the physical address, and what arrives there is
// passed back.
//
// relay_icmp_message (9 bytes, one UDP datagram):
//   0 u8 type 9   1 u16 request id (little-endian)   3 u16 line (little-endian)
//   5 u32 the echo request's destination (network order)
// The answer has the same layout: the id of the request it answers, and at
// 5 the address the echo reply comes from.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/net_sock/local_sender.h"
#include "engine/net_sock/transfer_header.h"

inline constexpr std::size_t kRelayIcmpMessageSize = 9;
inline constexpr std::uint8_t kRelayIcmpType = 9;
inline constexpr std::int64_t kIcmpSessionLifeMs = 2000;
inline constexpr std::size_t kMaxRawSockets = 8;
// A raw socket unused this long is closed, so that sources seen once do not
// hold the table's places for ever.
inline constexpr std::int64_t kRawSocketIdleMs = 60000;
inline constexpr std::size_t kMaxIcmpSessions = 4096;
// Bytes of an echo message's own header (type, code, checksum, id, sequence).
inline constexpr std::size_t kIcmpEchoHeader = 8;
// Echo identifiers of one raw socket's applications kept at a time (see
// RawSocket).
inline constexpr std::size_t kMaxEchoIds = 256;

// The 9 bytes for request `id` on `line` to dst_ip (network order).
void write_relay_icmp_message(std::uint8_t* at, std::uint16_t id, std::uint16_t line,
                              std::uint32_t dst_ip);

struct IcmpSession {
    std::uint32_t src_ip = 0;
    std::uint16_t src_port = 0;
    std::uint32_t reply_ip = 0;
    std::uint16_t reply_port = 0;
    std::vector<std::uint8_t> request;  // the whole datagram: header and message
    std::int64_t created = 0;
    std::uint16_t id = 0;
    // Where the probe went: only that address's answers count.
    std::uint32_t server_ip = 0;
    std::uint16_t server_port = 0;  // network order
};

class IcmpDispatcher {
public:
    // listener: the bound ICMP listener; acc_server: the UDP socket bound to
    // the physical address that talks to the line servers. Both owned.
    IcmpDispatcher(int listener, int acc_server, std::uint16_t generation);
    virtual ~IcmpDispatcher();
    IcmpDispatcher(const IcmpDispatcher&) = delete;
    IcmpDispatcher& operator=(const IcmpDispatcher&) = delete;

    void run();
    bool pass(int poll_ms);

    // An echo request as received on the listener (buffer of 65,535 bytes).
    void on_request(std::uint8_t* buffer, std::size_t length, const sockaddr_in& from);
    // A datagram received on acc_server from `from`.
    void on_answer(const std::uint8_t* answer, std::size_t length, const sockaddr_in& from);
    // An IPv4 packet received on the raw socket of the application address
    // `app_ip`, held from offset 268 of buffer; `from` its sender. Passed on
    // when it answers a request sent from that socket.
    void on_raw_packet(std::uint32_t app_ip, std::uint8_t* buffer, std::size_t received,
                       const sockaddr_in& from);

    // The request counter: the next accelerated request uses (counter + 1)'s
    // low 16 bits.
    void set_request_counter(std::uint32_t counter) { counter_ = counter; }
    std::size_t sessions() const { return sessions_.size(); }
    std::size_t raw_sockets() const { return raw_.size(); }
    void release_sockets() { listener_ = acc_server_ = -1; }

protected:
    virtual void send_datagram(int fd, const std::uint8_t* data, std::size_t length,
                               const sockaddr_in& to);
    virtual bool stack_sender_allowed(const sockaddr_in& from);
    // Whether the echo request captured from `source` (network order) with
    // identifier `ident` (host order) is of the user the engine acts for
    // (AddrProcessMgr::echo_sent_by_acting_user); only such a request is
    // accelerated.
    virtual bool echo_of_acting_user(std::uint32_t source, std::uint16_t ident);
    // A raw ICMP socket bound to the physical address; -1 when it cannot be
    // made (logged).
    virtual int open_raw_socket();

    int listener_ = -1;
    int acc_server_ = -1;
    sockaddr_in listener_addr_{};

private:
    // A direct echo request leaves with an identifier of this socket's own
    // in place of the application's: the kernel hands every echo reply that
    // reaches the physical address to every raw socket and to the ping
    // socket of that identifier, so the application itself would take the
    // destination's reply besides the one passed back through the adapter.
    // With an identifier it does not know it ignores that copy; replies to
    // the socket get the application's identifier back.
    struct RawSocket {
        int fd = -1;
        std::int64_t last_use = 0;                       // monotonic
        std::map<std::uint16_t, std::uint16_t> wire_of;  // application's id -> sent id
        std::map<std::uint16_t, std::uint16_t> app_of;   // sent id -> application's id
        std::uint16_t next_id = 0;
    };
    static std::uint16_t wire_id(RawSocket& raw, std::uint16_t app_id);
    // Gives an echo reply (or an error quoting an echo request) of a sent id
    // the application's id back; message_length bytes at message. False for
    // anything else that reached the physical address: its owner, a program
    // of this machine, receives it there itself, and a copy through the
    // adapter would reach it twice.
    static bool restore_id(const RawSocket& raw, std::uint8_t* message, std::size_t message_length);
    void sweep(std::int64_t now);
    void receive_raw(std::uint32_t app_ip, RawSocket& raw);
    bool refuse(const char* why, unsigned flag, const sockaddr_in& from);

    std::uint16_t generation_ = 0;
    std::uint32_t counter_ = 0;
    std::map<std::uint16_t, IcmpSession> sessions_;
    std::map<std::uint32_t, RawSocket> raw_;
    std::vector<std::uint8_t> buffer_;
    sockaddr_in last_sender_{};
    OwnSenderCheck stack_check_;
    std::int64_t last_refusal_log_ = 0;
    std::uint64_t refusals_ = 0;
};

// The ICMP path's thread, started by the dispatcher's ICMP listener set-up.
bool start_icmp_dispatcher_thread(int listen_socket, int acc_server_socket,
                                  std::uint16_t generation);
