// The dispatcher's ICMP path.
#include "engine/net_sock/icmp_dispatcher.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "engine/net_sock/acc_domain_set.h"
#include "engine/net_sock/addrprocessmgr.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "platform/owner_lookup.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

namespace {

// Upper bound on each poll, so sweep and the generation check in pass run at least this often even
// with no traffic.
constexpr int kPollMs = 50;
constexpr std::size_t kBuffer = 65535;
// A raw packet lands here, so that a 20-byte IPv4 header ends where the
// ICMP message of a headed datagram begins.
constexpr std::size_t kRawAt = kTransferHeaderSize - 20;
// Every refusal is counted, but refusals are logged at most once per this many milliseconds.
constexpr std::int64_t kRefusalLogEveryMs = 1000;

// A network-order address. An echo sent directly to it goes to kGoogleDnsOther instead.
const std::uint32_t kGoogleDns = inet_addr("8.8.8.8");
const std::uint32_t kGoogleDnsOther = inet_addr("8.8.4.4");

// port_net is taken as already in network order and stored unchanged.
sockaddr_in make_addr(std::uint32_t ip, std::uint16_t port_net) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port_net;
    return a;
}

std::string endpoint(std::uint32_t ip, std::uint16_t port_net) {
    return util::inet_ntoa_string(ip) + ":" + std::to_string(ntohs(port_net));
}

// Reads the socket's pending error with SO_ERROR, which also clears it. The error is mapped to the
// platform's code, set as the last error and returned; 0 when none is pending.
std::uint32_t socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    const std::uint32_t code = err != 0 ? plat::error_from_errno(err) : 0;
    plat::set_last_error(code);
    return code;
}

}  // namespace

// Writes the relay probe: a type byte, then id and line each low byte first, then the destination
// address copied in network order, nine bytes in all. For example, id 0x1234 puts 0x34 at byte 1
// and 0x12 at byte 2. on_answer reads the id back from the same two bytes.
void write_relay_icmp_message(std::uint8_t* at, std::uint16_t id, std::uint16_t line,
                              std::uint32_t dst_ip) {
    at[0] = kRelayIcmpType;
    at[1] = static_cast<std::uint8_t>(id & 0xff);
    at[2] = static_cast<std::uint8_t>(id >> 8);
    at[3] = static_cast<std::uint8_t>(line & 0xff);
    at[4] = static_cast<std::uint8_t>(line >> 8);
    std::memcpy(at + 5, &dst_ip, 4);
}

// The object holds both sockets from here on and closes them when destroyed. The listener's bound
// address is read once, for the stack-port sender check.
IcmpDispatcher::IcmpDispatcher(int listener, int acc_server, std::uint16_t generation)
    : listener_(listener), acc_server_(acc_server), generation_(generation), buffer_(kBuffer) {
    socklen_t len = sizeof(listener_addr_);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&listener_addr_), &len);
}

IcmpDispatcher::~IcmpDispatcher() {
    if (listener_ >= 0)
        close(listener_);
    if (acc_server_ >= 0)
        close(acc_server_);
    for (auto& [ip, raw] : raw_)
        plat::close_own_raw_socket(raw.fd);
}

// The send's result is not checked; a failed send drops only that datagram.
void IcmpDispatcher::send_datagram(int fd, const std::uint8_t* data, std::size_t length,
                                   const sockaddr_in& to) {
    sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

bool IcmpDispatcher::stack_sender_allowed(const sockaddr_in& from) {
    return stack_check_.allowed(from, listener_addr_);
}

int IcmpDispatcher::open_raw_socket() {
    // Recorded as the engine's own: the owner check of a captured echo
    // leaves it out.
    int fd = plat::open_own_raw_socket(IPPROTO_ICMP);
    if (fd < 0) {
        LOG_ERROR("create icmp server_s dispatcher server error, GetError()=%d",
                  static_cast<int>(plat::set_last_error_from_errno()));
        return -1;
    }
    // Non-blocking because pass reads it only after poll reports it ready. It is bound to the
    // dispatcher's local address so echoes leave from that address.
    util::set_non_blocking(fd);
    sockaddr_in local = make_addr(sock_dispatcher::instance().local_ip(), 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        LOG_ERROR("icmp server_s bind addr:%s error, GetError()=%d",
                  util::sockaddr_to_text(local).c_str(),
                  static_cast<int>(plat::set_last_error_from_errno()));
        plat::close_own_raw_socket(fd);
        return -1;
    }
    return fd;
}

// Runs until a pass reports a generation change, a poll failure or a fatal error on the listener
// or relay socket.
void IcmpDispatcher::run() {
    while (pass(kPollMs)) {
    }
}

// Accelerated sessions expire a fixed time after they were created, whether or not answers came. A
// raw socket is closed after kRawSocketIdleMs without use, taking its id maps with it, so later
// replies for those ids are dropped.
void IcmpDispatcher::sweep(std::int64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.created + kIcmpSessionLifeMs <= now) {
            LOG_INFO("icmp link time out. flag:%hu", it->second.id);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    const std::int64_t mono = util::monotonic_ms();
    for (auto it = raw_.begin(); it != raw_.end();) {
        if (it->second.last_use + kRawSocketIdleMs <= mono) {
            close(it->second.fd);
            it = raw_.erase(it);
        } else {
            ++it;
        }
    }
}

// One poll covers the listener (entry 0), the relay socket (entry 1) and each raw socket (entries
// from 2, with keys kept in raw_keys in the same order). At most one datagram is then read from
// each ready socket. Returning false ends run.
bool IcmpDispatcher::pass(int poll_ms) {
    sweep(util::monotonic_ms());
    std::vector<util::PollEntry> entries;
    std::vector<std::uint32_t> raw_keys;
    entries.push_back({listener_, util::kPollIn | util::kPollErrors, 0});
    entries.push_back({acc_server_, util::kPollIn | util::kPollErrors, 0});
    for (auto& [ip, raw] : raw_) {
        entries.push_back({raw.fd, util::kPollIn | util::kPollErrors, 0});
        raw_keys.push_back(ip);
    }
    int ready = util::poll_sockets(entries.data(), entries.size(), poll_ms);
    // Checked before the poll result is used: once the dispatcher is on another generation, this
    // path ends even if data is waiting.
    if (sock_dispatcher::instance().generation() != generation_)
        return false;
    if (ready < 0) {
        LOG_ERROR("ret < 0 error : %d", static_cast<int>(plat::get_last_error()));
        return false;
    }
    if (ready == 0)
        return true;
    // Raw sockets that on_request opens now were not polled; they are picked up in the next pass.
    if (entries[0].revents & util::kPollIn) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(listener_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            on_request(buffer_.data(), static_cast<std::size_t>(n), from);
    }
    if (entries[0].revents & util::kPollErrors) {
        LOG_ERROR("sock transfer client socket error=%d",
                  static_cast<int>(socket_error(listener_)));
        return false;
    }
    if (entries[1].revents & util::kPollIn) {
        std::uint8_t answer[512];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(acc_server_, answer, sizeof(answer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
            on_answer(answer, static_cast<std::size_t>(n), from);
    }
    if (entries[1].revents & util::kPollErrors) {
        const std::uint32_t err = socket_error(acc_server_);
        // A probe to a line whose relay port is not known yet (port 0) or
        // refused comes back as an error on this socket; it concerns that
        // probe alone.
        if (err != 0 && err != plat::kWsaEConnRefused) {
            LOG_ERROR("fatal error icmp acc_server_socket error:%u", err);
            return false;
        }
    }
    // An entry is served only while the socket under its key is still the one that was polled.
    for (std::size_t i = 0; i < raw_keys.size(); ++i) {
        const util::PollEntry& e = entries[i + 2];
        auto it = raw_.find(raw_keys[i]);
        if (it == raw_.end() || it->second.fd != e.fd)
            continue;
        if (e.revents & util::kPollIn) {
            receive_raw(raw_keys[i], it->second);
            // receive_raw erases the entry when its socket fails, so the entry is looked up again
            // before the error check.
            it = raw_.find(raw_keys[i]);
            if (it == raw_.end())
                continue;
        }
        // Only this source's raw socket is dropped; the next request from that source opens a new
        // one.
        if (e.revents & util::kPollErrors) {
            LOG_ERROR("fatal error icmp server_socket error:%u", socket_error(it->second.fd));
            close(it->second.fd);
            raw_.erase(it);
        }
    }
    return true;
}

bool IcmpDispatcher::echo_of_acting_user(std::uint32_t source, std::uint16_t ident) {
    return AddrProcessMgr::instance().echo_sent_by_acting_user(source, ident);
}

// Counts every refusal and logs the first one, then at most one per kRefusalLogEveryMs with the
// running total. Always returns false.
bool IcmpDispatcher::refuse(const char* why, unsigned flag, const sockaddr_in& from) {
    ++refusals_;
    const std::int64_t now = util::monotonic_ms();
    if (refusals_ == 1 || now - last_refusal_log_ >= kRefusalLogEveryMs) {
        last_refusal_log_ = now;
        LOG_ERROR("icmp datagram flag %u from %s refused: %s (%llu refused)", flag,
                  util::sockaddr_to_text(from).c_str(), why,
                  static_cast<unsigned long long>(refusals_));
    }
    return false;
}

void IcmpDispatcher::on_request(std::uint8_t* buffer, std::size_t length, const sockaddr_in& from) {
    // A datagram that is only a header, or shorter, carries no ICMP message.
    if (length <= kTransferHeaderSize)
        return;
    const std::uint32_t listen_ip = sock_dispatcher::instance().listen_ip();
    // With no stack port (listen_ip 0), only loopback and the local address may send here.
    if (listen_ip == 0 && from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) &&
        from.sin_addr.s_addr != sock_dispatcher::instance().local_ip())
        return;
    transfer_header header;
    std::memcpy(&header, buffer, sizeof(header));
    switch (header.flag) {
        case kTransferFromStack:
            if (listen_ip == 0)
                return void(refuse("no stack port in this mode", header.flag, from));
            if (!stack_sender_allowed(from))
                return void(refuse("not the stack port's transfer socket", header.flag, from));
            // Replies to stack-port datagrams go back to the socket that sent them.
            header.reply_ip = from.sin_addr.s_addr;
            header.reply_port = from.sin_port;
            break;
        case kTransferFromProvider:
            if (listen_ip != 0)
                return void(refuse("no provider in this mode", header.flag, from));
            // The provider hands echo requests over from a UDP socket.
            if (!sock_dispatcher::provider_sender_listed(from, IPPROTO_UDP, header))
                return void(refuse("not from a listed process", header.flag, from));
            // Both the source and the reply address are overwritten with the sender's address and
            // port.
            header.src_ip = header.reply_ip = from.sin_addr.s_addr;
            header.src_port = header.reply_port = from.sin_port;
            break;
        default:
            return void(refuse("flag not sent in this mode", header.flag, from));
    }
    // The reply is made from the request in place: it needs the echo header.
    if (length < kTransferHeaderSize + kIcmpEchoHeader)
        return;
    // The rewritten header goes back into the buffer, so the copy stored for an accelerated
    // session carries it.
    std::memcpy(buffer, &header, sizeof(header));
    // On the direct path, replies go to whoever sent the most recent request, whatever source that
    // request came from.
    last_sender_ = from;

    // The rule named "other" decides every echo. Without that rule nothing is accelerated and line
    // stays 0.
    std::shared_ptr<const ProcessAccRule> rule = process_acc_info_mgr::instance().find("other");
    std::uint16_t line = 0;
    bool accelerate = rule && decide_icmp_flow(*rule, header.dst_ip, &line);
    // Whether the echo is the acting user's own, asked once and only when it
    // matters: a captured echo is accelerated only then (the provider mode's
    // come from a listed process already), and only then does a direct one
    // route its destination past the adapter (the host route would send the
    // acting user's later flows to it, of any protocol, past the adapter too).
    int own = header.flag == kTransferFromStack ? -1 : 1;
    auto own_echo = [&] {
        if (own < 0) {
            const std::uint8_t* echo = buffer + kTransferHeaderSize;
            // The echo's identifier: bytes 4 and 5 of the ICMP message, big-endian.
            own = echo_of_acting_user(header.src_ip,
                                      static_cast<std::uint16_t>(echo[4] << 8 | echo[5]))
                      ? 1
                      : 0;
        }
        return own == 1;
    };
    if (accelerate)
        accelerate = own_echo();
    const std::string dst = endpoint(header.dst_ip, header.dst_port);
    if (accelerate) {
        LOG_INFO("new icmp ping to %s acc", dst.c_str());
        // Session ids come from the counter cut to 16 bits, so an id repeats after 65536 requests.
        // The full-table check refuses only an id that would add an entry; a repeated id replaces
        // the old session below.
        const std::uint16_t id = static_cast<std::uint16_t>(++counter_);
        if (sessions_.size() >= kMaxIcmpSessions && sessions_.count(id) == 0) {
            LOG_ERROR("icmp session table full (%zu), request dropped", sessions_.size());
            return;
        }
        IcmpSession& s = sessions_[id];
        // Reset so nothing of an earlier session under the same id remains.
        s = IcmpSession{};
        s.src_ip = header.src_ip;
        s.src_port = header.src_port;
        s.reply_ip = header.reply_ip;
        s.reply_port = header.reply_port;
        // The whole datagram, header included, is kept so on_answer can turn it into the echo
        // reply.
        s.request.assign(buffer, buffer + length);
        s.created = util::monotonic_ms();
        s.id = id;
        std::optional<LineServerState> server;
        if (rule->protocol)
            server = rule->protocol->get_line_server(line);
        // With no line server, the session stays in the table until swept and no probe is sent.
        if (!server) {
            LOG_ERROR("get_line_addr icmp error, acc_line=%hu", line);
            return;
        }
        // Recorded so that on_answer takes answers only from this server and port.
        s.server_ip = server->server_addr;
        s.server_port = server->udp_port;
        std::uint8_t message[kRelayIcmpMessageSize];
        write_relay_icmp_message(message, id, line, header.dst_ip);
        send_datagram(acc_server_, message, sizeof(message),
                      make_addr(server->server_addr, server->udp_port));
        return;
    }

    LOG_INFO("new icmp ping to %s not acc", dst.c_str());
    // Direct path: one raw socket per request source address, opened on first use.
    auto it = raw_.find(header.src_ip);
    if (it == raw_.end()) {
        // The cap counts sources. A new source beyond it gets no socket, and its echo is dropped.
        if (raw_.size() >= kMaxRawSockets) {
            // Serving goes on for the sources that have a socket.
            LOG_ERROR("fatal error, too many net card!");
            return;
        }
        int fd = open_raw_socket();
        if (fd < 0)
            return;
        RawSocket raw;
        raw.fd = fd;
        // The starting point for this socket's outgoing ids, which differs by process and time.
        raw.next_id = static_cast<std::uint16_t>(getpid() * 40503u + util::monotonic_ms());
        it = raw_.emplace(header.src_ip, std::move(raw)).first;
    }
    it->second.last_use = util::monotonic_ms();
    std::uint8_t* message = buffer + kTransferHeaderSize;
    if (message[0] == 8) {  // echo request: leaves with this socket's id
        const std::uint16_t app_id = static_cast<std::uint16_t>(message[4] << 8 | message[5]);
        const std::uint16_t sent_id = wire_id(it->second, app_id);
        message[4] = static_cast<std::uint8_t>(sent_id >> 8);
        message[5] = static_cast<std::uint8_t>(sent_id & 0xff);
        message[2] = message[3] = 0;
        // The checksum field is zeroed before the whole ICMP message is summed, as the ICMP
        // checksum requires.
        const std::uint16_t sum = icmp_checksum(message, length - kTransferHeaderSize);
        std::memcpy(message + 2, &sum, 2);
    }
    // Echoes to kGoogleDns are sent to kGoogleDnsOther instead.
    std::uint32_t target = header.dst_ip;
    if (target == kGoogleDns)
        target = kGoogleDnsOther;
    // The unacc callback hears of the target only for the acting user's own echo; own_echo asks at
    // most once per request.
    if (UnaccCallback unacc = sock_dispatcher::instance().unacc(); unacc && own_echo())
        unacc(target);
    // Only the ICMP message is sent, without the transfer header. The port is 0 because ICMP has
    // none.
    send_datagram(it->second.fd, buffer + kTransferHeaderSize, length - kTransferHeaderSize,
                  make_addr(target, 0));
}

// Maps an application's echo id to the id used on the wire by this raw socket; an app id keeps its
// wire id once given. When kMaxEchoIds ids are mapped, both maps are emptied, so replies to
// earlier ids are no longer restored. Example: next_id 100 and app_id 100 give 101 when 101 is
// free, and next_id becomes 102.
std::uint16_t IcmpDispatcher::wire_id(RawSocket& raw, std::uint16_t app_id) {
    auto known = raw.wire_of.find(app_id);
    if (known != raw.wire_of.end())
        return known->second;
    if (raw.wire_of.size() >= kMaxEchoIds) {
        raw.wire_of.clear();
        raw.app_of.clear();
    }
    // Neither an id in use nor one an application uses here.
    std::uint16_t id = raw.next_id;
    // Skips the app's own id and any id already on either side of the maps. Incrementing past
    // 65535 wraps to 0.
    while (id == app_id || raw.app_of.count(id) != 0 || raw.wire_of.count(id) != 0)
        ++id;
    raw.next_id = static_cast<std::uint16_t>(id + 1);
    raw.wire_of[app_id] = id;
    raw.app_of[id] = app_id;
    return id;
}

// Finds the wire id in a reply: directly in an echo reply, or inside the quoted IPv4 header and
// echo request of an unreachable, time-exceeded or parameter-problem message. The quoted request
// must be IPv4, protocol 1 and type 8; with a 20-byte quoted header the id sits at byte 8 + 20 + 4
// = 32. Returns false for unknown ids and other types, and the message is then dropped.
bool IcmpDispatcher::restore_id(const RawSocket& raw, std::uint8_t* message,
                                std::size_t message_length) {
    if (message_length < kIcmpEchoHeader)
        return false;
    std::uint8_t* id_at = nullptr;
    if (message[0] == 0) {
        id_at = message + 4;  // echo reply
    } else if (message[0] == 3 || message[0] == 11 || message[0] == 12) {
        // Unreachable, time exceeded, parameter problem: the quoted request.
        const std::uint8_t* quoted = message + kIcmpEchoHeader;
        const std::size_t quoted_length = message_length - kIcmpEchoHeader;
        if (quoted_length < 20 || (quoted[0] >> 4) != 4 || quoted[9] != 1)
            return false;
        const std::size_t header = static_cast<std::size_t>(quoted[0] & 0x0f) * 4;
        if (header < 20 || quoted_length < header + kIcmpEchoHeader || quoted[header] != 8)
            return false;
        id_at = message + kIcmpEchoHeader + header + 4;
    } else {
        return false;
    }
    auto app = raw.app_of.find(static_cast<std::uint16_t>(id_at[0] << 8 | id_at[1]));
    if (app == raw.app_of.end())
        return false;
    id_at[0] = static_cast<std::uint8_t>(app->second >> 8);
    id_at[1] = static_cast<std::uint8_t>(app->second & 0xff);
    // The checksum covers the whole message, quoted part included, so it is recomputed after the
    // id changes.
    message[2] = message[3] = 0;
    const std::uint16_t sum = icmp_checksum(message, message_length);
    std::memcpy(message + 2, &sum, 2);
    return true;
}

// Turns a line server's answer into an echo reply built from the stored request. The answer's
// bytes 5 to 8 become the source address and the original requester becomes the destination; the
// other header fields stay zero. The session is not removed, so each further answer before expiry
// gives another reply.
void IcmpDispatcher::on_answer(const std::uint8_t* answer, std::size_t length,
                               const sockaddr_in& from) {
    if (length < kRelayIcmpMessageSize)
        return;
    // Read low byte first, as write_relay_icmp_message wrote it.
    const std::uint16_t id = static_cast<std::uint16_t>(answer[1] | (answer[2] << 8));
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return;
    IcmpSession& s = it->second;
    // Only the line server the probe went to answers it.
    if (s.server_port == 0 || from.sin_addr.s_addr != s.server_ip || from.sin_port != s.server_port)
        return;
    // A reply carries the two addresses only, nothing of the request.
    transfer_header header{};
    header.dst_ip = s.src_ip;
    std::memcpy(&header.src_ip, answer + 5, 4);
    std::memcpy(s.request.data(), &header, sizeof(header));
    std::uint8_t* message = s.request.data() + kTransferHeaderSize;
    const std::size_t message_length = s.request.size() - kTransferHeaderSize;
    // Type 0 makes it an echo reply; the identifier, sequence and payload stay as the requester
    // sent them.
    message[0] = 0;
    message[2] = message[3] = 0;
    const std::uint16_t sum = icmp_checksum(message, message_length);
    std::memcpy(message + 2, &sum, 2);
    LOG_INFO("icmp response acc");
    send_datagram(listener_, s.request.data(), s.request.size(),
                  make_addr(s.reply_ip, s.reply_port));
}

// Reads one packet into buffer_ at kRawAt, so a plain 20-byte IPv4 header ends exactly at
// kTransferHeaderSize. A would-block or interrupted read leaves the socket open. Any other error,
// or an empty read, closes the socket and removes the source's entry; raw must not be used after
// that.
void IcmpDispatcher::receive_raw(std::uint32_t app_ip, RawSocket& raw) {
    LOG_INFO("icmp response not acc");
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(raw.fd, buffer_.data() + kRawAt, buffer_.size() - kRawAt, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        const std::uint32_t err = plat::set_last_error_from_errno();
        LOG_ERROR("fatal error icmp server_socket recv error:%u", err);
        LOG_ERROR("fatal error icmp server_socket error:%u", err);
        plat::close_own_raw_socket(raw.fd);
        raw_.erase(app_ip);
        return;
    }
    on_raw_packet(app_ip, buffer_.data(), static_cast<std::size_t>(n), from);
}

// received counts from kRawAt. The packet must be IPv4 with a header shorter than the packet. A
// header with options, 24 bytes for example, puts the message at kTransferHeaderSize + 4, and the
// memmove shifts it 4 bytes back to sit right after the transfer header.
void IcmpDispatcher::on_raw_packet(std::uint32_t app_ip, std::uint8_t* buffer, std::size_t received,
                                   const sockaddr_in& from) {
    if (received < 20)
        return;
    // The message starts behind the IPv4 header, options included.
    const std::size_t header_length = static_cast<std::size_t>(buffer[kRawAt] & 0x0f) * 4;
    if ((buffer[kRawAt] >> 4) != 4 || header_length < 20 || header_length >= received)
        return;
    const std::size_t message_length = received - header_length;
    if (header_length != 20)
        std::memmove(buffer + kTransferHeaderSize, buffer + kRawAt + header_length, message_length);
    // Looked up again by key. Replies whose id this socket did not send are dropped.
    auto raw = raw_.find(app_ip);
    if (raw == raw_.end() || !restore_id(raw->second, buffer + kTransferHeaderSize, message_length))
        return;
    if (last_sender_.sin_family != AF_INET)
        return;  // no request has come yet: nobody to hand it to
    // The destination is the source the request came from and the source is the host that
    // answered; the other fields stay zero.
    transfer_header header{};
    header.dst_ip = app_ip;
    header.src_ip = from.sin_addr.s_addr;
    std::memcpy(buffer, &header, sizeof(header));
    send_datagram(listener_, buffer, kTransferHeaderSize + message_length, last_sender_);
}

bool start_icmp_dispatcher_thread(int listen_socket, int acc_server_socket,
                                  std::uint16_t generation) {
    // The detached thread owns the object and deletes it when run returns.
    auto* path = new IcmpDispatcher(listen_socket, acc_server_socket, generation);
    try {
        std::thread([path] {
            path->run();
            delete path;
        }).detach();
    } catch (const std::exception&) {
        path->release_sockets();  // the caller closes them
        delete path;
        return false;
    }
    return true;
}
