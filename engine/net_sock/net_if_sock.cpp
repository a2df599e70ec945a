#include "engine/net_sock/net_if_sock.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/lwip/engine_stack.h"
#include "engine/net_sock/ack_coalescer.h"
#include "engine/net_sock/dispatcher_listeners.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"

namespace {

constexpr int kInvalidSocket = -1;

// Relay states.
constexpr int kRelayConnecting = 1;
constexpr int kRelayConnected = 2;
constexpr int kRelayClosing = 3;
constexpr int kPcbTcp = 1;

// The poll set holds the relays and the three fixed sockets.
constexpr std::size_t kPollSlots = 65535;
constexpr std::size_t kMaxRelays = kPollSlots - 3;
constexpr int kPollTimeoutMs = 5;
constexpr u32_t kTimerPacingMs = 5;
constexpr std::size_t kMaxDatagram = 65535;
// Datagrams read from one fixed socket per pass before the relays get their turn.
constexpr int kDatagramsPerPass = 64;
// Buffers handed to the kernel by one send of a relay's queue.
constexpr int kIovPerSend = 64;
// The most a relay holds for the dispatcher before the stack stops opening
// the application's window: a few TCP windows. Deferred acknowledgements are
// given back once the queue has drained to half of it.
constexpr std::size_t kRelayHighWater = 4 * TCP_WND;
constexpr std::size_t kRelayLowWater = kRelayHighWater / 2;
// tcp_recved() and pbuf lengths count in 16 bits.
constexpr std::size_t kMaxAckPiece = 0xFFFF;

struct relay_conn {
    int socket = kInvalidSocket;
    int state = kRelayConnecting;
    int pcb_type = kPcbTcp;
    tcp_pcb* pcb = nullptr;
    // Application data not yet written to the loopback socket: single
    // buffers (never chains, whose 16-bit total length would wrap), oldest first.
    std::deque<pbuf*> queue;
    std::size_t queued_bytes = 0;
    // Received bytes not yet acknowledged to the stack (queue above high water).
    std::size_t deferred_ack = 0;
    std::uint64_t id = 0;     // tells a relay from a later one on the same socket number
    std::uint64_t inode = 0;  // as noted for the dispatcher's listener
    ListenerAddress dispatcher;
    // Data arrived since the last flush: written out once the current batch
    // of captured packets has been taken in.
    bool flush_pending = false;
    // The events its socket is registered for in the work thread's wait set
    // (util::kPoll* flags); -1 while not registered.
    std::int16_t registered = -1;
};

// A relay as named outside its table: it may have ended in the meantime.
struct RelayRef {
    int socket;
    std::uint64_t id;
};

// Datagrams for one transfer socket, gathered while a batch of captured
// packets is taken in and sent with one sendmmsg after it. Each datagram is
// a transfer header and its payload, copied: the stack's buffers are valid
// during its call only.
class DatagramBatch {
public:
    static constexpr std::size_t kSlots = 64;
    // Gathered bytes beyond which the batch is sent before the next datagram.
    static constexpr std::size_t kMaxBytes = 1 << 20;

    void add(int s, const transfer_header& header, const std::uint8_t* payload,
             std::size_t length) {
        if (s != socket_ || count_ == kSlots || arena_.size() + length > kMaxBytes)
            send_all();
        socket_ = s;
        const std::size_t at = arena_.size();
        arena_.resize(at + sizeof(header) + length);
        std::memcpy(arena_.data() + at, &header, sizeof(header));
        if (length > 0)
            std::memcpy(arena_.data() + at + sizeof(header), payload, length);
        offsets_[count_] = at;
        lengths_[count_] = sizeof(header) + length;
        ++count_;
    }

    // Sends what was gathered, oldest first. A datagram the dispatcher cannot
    // take is lost, as with one send per datagram; the ones after it are
    // still offered.
    void send_all() {
        for (std::size_t i = 0; i < count_; ++i) {
            iov_[i].iov_base = arena_.data() + offsets_[i];
            iov_[i].iov_len = lengths_[i];
            msgs_[i] = mmsghdr{};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t done = 0;
        while (done < count_) {
            const int sent = sendmmsg(socket_, msgs_ + done, static_cast<unsigned>(count_ - done),
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR)
                continue;
            done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
        }
        count_ = 0;
        arena_.clear();
    }

    void clear() {
        count_ = 0;
        arena_.clear();
    }

private:
    int socket_ = -1;
    std::size_t count_ = 0;
    std::vector<std::uint8_t> arena_;
    std::size_t offsets_[kSlots] = {};
    std::size_t lengths_[kSlots] = {};
    iovec iov_[kSlots] = {};
    mmsghdr msgs_[kSlots] = {};
};

struct NetIfSock {
    std::map<int, std::unique_ptr<relay_conn>> relays;
    std::uint64_t next_relay_id = 1;
    int g_sock_udp_transfer_s = kInvalidSocket;
    int g_sock_icmp_transfer_s = kInvalidSocket;
    int g_net_if_input_socke = kInvalidSocket;
    int listen_socket = kInvalidSocket;
    sockaddr_in input_address{};  // published for the adapter input threads
    std::atomic<bool> started{false};
    AdapterOutput output;
    AdapterFlush output_flush;
    std::thread work_thread;
    // The work thread's wait set: the three fixed sockets and every relay,
    // kept across passes; only a relay whose wanted events changed is
    // registered again.
    int wait_set = -1;
    std::atomic<bool> stop_work{false};
    // The stack is set up once per process: lwIP cannot take its interface
    // or listener twice.
    bool stack_ready = false;
    netif interface {};
    tcp_pcb* listener = nullptr;
    std::vector<std::uint8_t> join_buffer = std::vector<std::uint8_t>(kMaxDatagram);
    // Relays given data by the stack since the last flush, in arrival order.
    std::vector<RelayRef> touched;
    DatagramBatch udp_out;
    DatagramBatch icmp_out;
    // Set while a batch of captured packets is taken in: the stack's pure
    // acknowledgements wait in `acks` until the batch is in.
    bool in_batch = false;
    AckCoalescer acks;
};

NetIfSock& g() {
    static auto* instance = new NetIfSock;
    return *instance;
}

std::uint32_t last_error() {
    return plat::get_last_error();
}

std::uint32_t errno_error() {
    return plat::set_last_error_from_errno();
}

sockaddr_in loopback_any_port() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    return addr;
}

sockaddr_in to_sockaddr(const ListenerAddress& listener) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = listener.ip;
    addr.sin_port = listener.port;
    return addr;
}

bool bound_address(int s, sockaddr_in& out) {
    socklen_t len = sizeof(out);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
        errno_error();
        return false;
    }
    return true;
}

// Restricts a datagram socket to one peer: datagrams from any other local
// process are dropped by the kernel.
bool connect_datagram(int s, const sockaddr_in& peer) {
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
        errno_error();
        return false;
    }
    return true;
}

// Larger kernel queues for the packet path; best effort.
void enlarge_buffers(int s) {
    const int size = 4 * 1024 * 1024;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Closes a relay's socket, out of the wait set first (a child process
// between fork and exec may still hold it open); the dispatcher's listener
// no longer takes its inode.
void close_relay_socket(relay_conn& relay) {
    if (relay.registered >= 0 && g().wait_set >= 0)
        epoll_ctl(g().wait_set, EPOLL_CTL_DEL, relay.socket, nullptr);
    relay.registered = -1;
    if (relay.inode != 0)
        forget_stack_relay_socket(relay.inode);
    relay.inode = 0;
    close(relay.socket);
}

void free_queue(relay_conn& relay) {
    for (pbuf* p : relay.queue)
        pbuf_free(p);
    relay.queue.clear();
    relay.queued_bytes = 0;
}

void detach_pcb(tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
}

// Ends a closing relay: its control block is detached and closed the lwIP
// way (FIN, or RST when unread data is left), its socket closed and its queue
// freed. The caller removes it from the table.
void end_relay(relay_conn& relay) {
    if (relay.pcb != nullptr) {
        tcp_pcb* pcb = relay.pcb;
        relay.pcb = nullptr;
        detach_pcb(pcb);
        if (tcp_close(pcb) != ERR_OK)
            tcp_abort(pcb);
    }
    close_relay_socket(relay);
    free_queue(relay);
}

// Gives the stack back acknowledgements deferred while the queue was above
// high water, in pieces that fit tcp_recved's 16-bit count.
void release_deferred_ack(relay_conn& relay) {
    if (relay.deferred_ack == 0 || relay.pcb == nullptr || relay.queued_bytes > kRelayLowWater)
        return;
    while (relay.deferred_ack > 0) {
        const std::size_t piece = std::min(relay.deferred_ack, kMaxAckPiece);
        tcp_recved(relay.pcb, static_cast<u16_t>(piece));
        relay.deferred_ack -= piece;
    }
}

}  // namespace

// Writes the relay's queue to its loopback socket, oldest first. 0 when the
// queue is empty or the socket takes no more; ERR_VAL on a socket error.
static err_t flush_to_socket(relay_conn& relay) {
    while (!relay.queue.empty()) {
        iovec iov[kIovPerSend];
        int count = 0;
        std::size_t offered = 0;
        for (auto it = relay.queue.begin(); it != relay.queue.end() && count < kIovPerSend; ++it) {
            iov[count].iov_base = (*it)->payload;
            iov[count].iov_len = (*it)->len;
            offered += (*it)->len;
            ++count;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = sendmsg(relay.socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return ERR_OK;
            errno_error();
            return ERR_VAL;
        }
        std::size_t left = static_cast<std::size_t>(sent);
        relay.queued_bytes -= left;
        while (left > 0) {
            pbuf* head = relay.queue.front();
            if (left >= head->len) {
                left -= head->len;
                relay.queue.pop_front();
                pbuf_free(head);
            } else {
                // The unsent rest stays at the head of the queue.
                pbuf_remove_header(head, left);
                left = 0;
            }
        }
        while (!relay.queue.empty() && relay.queue.front()->len == 0) {
            pbuf_free(relay.queue.front());
            relay.queue.pop_front();
        }
        release_deferred_ack(relay);
        if (sent == 0 || static_cast<std::size_t>(sent) < offered)
            return ERR_OK;
    }
    return ERR_OK;
}

static err_t on_lwip_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* relay = static_cast<relay_conn*>(arg);
    if (pcb == nullptr)
        return ERR_VAL;
    // The application's end of stream is not passed on: the relay stays open
    // until the dispatcher side ends.
    if (err != ERR_OK || p == nullptr)
        return ERR_OK;
    if (relay == nullptr || p->tot_len == 0) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    const u16_t length = p->tot_len;  // lwIP hands over at most 64 KiB at once
    // Acknowledged at once while the relay holds little, so that the
    // application is not held back by the loopback side; above high water
    // the window is left to close until the queue drains.
    if (relay->queued_bytes + length <= kRelayHighWater && relay->deferred_ack == 0)
        tcp_recved(pcb, length);
    else
        relay->deferred_ack += length;
    // A segment shorter than the MSS ends a write: acknowledged at once, so
    // that an application holding its next small write back until this one
    // is acknowledged (Nagle) does not wait for the delayed-ACK timer.
    if (length < tcp_mss(pcb))
        tcp_set_flags(pcb, TF_ACK_NOW);
    const bool was_empty = relay->queue.empty();
    while (p != nullptr) {
        pbuf* next = p->next;
        p->next = nullptr;
        p->tot_len = p->len;
        if (p->len > 0) {
            relay->queue.push_back(p);
            relay->queued_bytes += p->len;
        } else {
            pbuf_free(p);
        }
        p = next;
    }
    // Written once the whole batch of captured packets has been taken in:
    // one send per relay and batch instead of one per segment. A relay whose
    // queue was not empty is already waiting for its socket to take more.
    if (was_empty && relay->state == kRelayConnected && !relay->flush_pending) {
        relay->flush_pending = true;
        g().touched.push_back({relay->socket, relay->id});
    }
    return ERR_OK;
}

static void on_lwip_err(void* arg, err_t err) {
    auto* relay = static_cast<relay_conn*>(arg);
    if (relay == nullptr)
        return;
    relay->pcb = nullptr;  // already freed by the stack
    auto& relays = g().relays;
    auto it = relays.find(relay->socket);
    if (it != relays.end() && it->second.get() == relay) {
        free_queue(*relay);
        close_relay_socket(*relay);
        relays.erase(it);  // frees the relay
        return;
    }
    free_queue(*relay);
    delete relay;
}

static err_t on_lwip_accept(void* arg, tcp_pcb* newpcb, err_t err) {
    if (err != ERR_OK || newpcb == nullptr)
        return ERR_VAL;
    auto& state = g();
    if (state.relays.size() >= kMaxRelays) {
        LOG_ERROR("relay table full, connection refused relays=%zu", state.relays.size());
        return ERR_MEM;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        errno_error();
        return ERR_IF;
    }
    const sockaddr_in local = loopback_any_port();
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        errno_error();
        close(s);
        return ERR_IF;
    }
    struct stat st {};
    if (fstat(s, &st) != 0) {
        errno_error();
        close(s);
        return ERR_IF;
    }
    auto relay = std::make_unique<relay_conn>();
    relay->socket = s;
    relay->inode = st.st_ino;
    note_stack_relay_socket(relay->inode);
    relay->state = kRelayConnecting;
    relay->pcb_type = kPcbTcp;
    relay->pcb = newpcb;
    relay->id = state.next_relay_id++;
    relay->dispatcher = dispatcher_listeners().tcp;
    relay_conn* raw = relay.get();
    state.relays[s] = std::move(relay);
    tcp_arg(newpcb, raw);
    tcp_recv(newpcb, on_lwip_recv);
    tcp_err(newpcb, on_lwip_err);
    const sockaddr_in peer = to_sockaddr(raw->dispatcher);
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0 &&
        errno != EINPROGRESS) {
        // Shows as an error on the socket as well; end the relay next pass.
        errno_error();
        raw->state = kRelayClosing;
    }
    return ERR_OK;
}

static err_t sock_netif_output(netif* nif, pbuf* p, const ip4_addr_t* dest) {
    auto& state = g();
    if (!state.output)
        return ERR_OK;
    const std::uint8_t* packet = static_cast<const std::uint8_t*>(p->payload);
    std::size_t length = p->len;
    if (p->next != nullptr) {
        // A segment to which later data was chained: the adapter writes each
        // call as one packet, so the chain is joined first.
        length = pbuf_copy_partial(p, state.join_buffer.data(), p->tot_len, 0);
        packet = state.join_buffer.data();
    }
    if (state.in_batch && state.acks.offer(packet, length, state.output))
        return ERR_OK;
    state.output(packet, length);
    return ERR_OK;
}

static void udp_to_dispatcher(std::uint32_t src_ip, std::uint16_t src_port, std::uint32_t dst_ip,
                              std::uint16_t dst_port, const std::uint8_t* payload,
                              std::size_t length) {
    transfer_header header{};
    header.flag = kTransferFromStack;
    header.src_ip = src_ip;
    header.src_port = htons(src_port);
    header.dst_ip = dst_ip;
    header.dst_port = htons(dst_port);
    g().udp_out.add(g().g_sock_udp_transfer_s, header, payload, length);
}

static void icmp_to_dispatcher(std::uint32_t src_ip, std::uint32_t dst_ip,
                               const std::uint8_t* message, std::size_t length) {
    transfer_header header{};
    header.flag = kTransferFromStack;
    header.src_ip = src_ip;
    header.dst_ip = dst_ip;
    g().icmp_out.add(g().g_sock_icmp_transfer_s, header, message, length);
}

int sock_create_udp_transfer_socket() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG_ERROR("util_socket_create error:%u", errno_error());
        return kInvalidSocket;
    }
    const sockaddr_in local = loopback_any_port();
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        const std::uint32_t error = errno_error();
        LOG_ERROR("bind error:%u addr:%s", error, util::sockaddr_to_text(local).c_str());
        close(s);
        return kInvalidSocket;
    }
    util::set_non_blocking(s);
    enlarge_buffers(s);
    return s;
}

namespace {

relay_conn* find_relay(const RelayRef& polled) {
    auto& relays = g().relays;
    auto it = relays.find(polled.socket);
    if (it == relays.end() || it->second->id != polled.id)
        return nullptr;
    return it->second.get();
}

void send_transfer_header(relay_conn& relay) {
    transfer_header header{};
    header.flag = kTransferFromStack;
    header.src_ip = ip4_addr_get_u32(ip_2_ip4(&relay.pcb->remote_ip));
    header.src_port = htons(relay.pcb->remote_port);
    header.dst_ip = ip4_addr_get_u32(ip_2_ip4(&relay.pcb->local_ip));
    header.dst_port = htons(relay.pcb->local_port);
    const ssize_t sent = send(relay.socket, &header, sizeof(header), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof(header))) {
        if (sent < 0)
            errno_error();
        LOG_ERROR("send transfer_header error=%d", static_cast<int>(last_error()));
        relay.state = kRelayClosing;
    }
}

// The data bytes tcp_write puts into each new segment: the MSS, but never
// more than half the largest window the peer has offered (a peer with a small
// window gets small segments). No segment carries options (no timestamps).
static_assert(LWIP_TCP_TIMESTAMPS == 0, "segments carry no options");
std::size_t segment_size(const tcp_pcb* pcb) {
    const std::size_t half_window =
        std::min<std::size_t>(pcb->snd_wnd_max / 2, std::numeric_limits<u16_t>::max());
    const std::size_t size = std::min<std::size_t>(pcb->mss, half_window);
    return size > 0 ? size : pcb->mss;
}

// Room in the control block for new data: its send buffer, and what the free
// entries of its segment queue can hold (a full queue would make tcp_write
// fail). With copied data every new segment takes one queue entry, and the
// write may first add one more to the last unsent segment.
std::size_t pcb_room(tcp_pcb* pcb) {
    const std::size_t buffer = tcp_sndbuf(pcb);
    const std::size_t queued = tcp_sndqueuelen(pcb);
    if (queued + 2 > TCP_SND_QUEUELEN)
        return 0;
    const std::size_t segments = TCP_SND_QUEUELEN - queued - 1;
    return std::min(buffer, segments * segment_size(pcb));
}

void serve_relay(relay_conn& relay, std::int16_t revents, std::uint8_t* buffer) {
    if (revents & util::kPollErrors) {
        relay.state = kRelayClosing;
        return;
    }
    if (relay.pcb_type != kPcbTcp)
        return;
    if (revents & util::kPollOut) {
        if (relay.state == kRelayConnecting) {
            relay.state = kRelayConnected;
            send_transfer_header(relay);
            if (relay.state == kRelayClosing)
                return;
        }
        if (flush_to_socket(relay) != ERR_OK) {
            relay.state = kRelayClosing;
            return;
        }
    }
    if ((revents & util::kPollIn) && relay.pcb != nullptr) {
        const std::size_t room = std::min(pcb_room(relay.pcb), kMaxDatagram);
        if (room == 0)
            return;
        const ssize_t got = recv(relay.socket, buffer, room, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (got <= 0) {
            relay.state = kRelayClosing;
            return;
        }
        if (tcp_write(relay.pcb, buffer, static_cast<u16_t>(got), TCP_WRITE_FLAG_COPY) != ERR_OK ||
            tcp_output(relay.pcb) != ERR_OK)
            relay.state = kRelayClosing;
    }
}

void read_icmp_replies(std::uint8_t* buffer) {
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        const ssize_t got = recv(g().g_sock_icmp_transfer_s, buffer, kMaxDatagram, MSG_DONTWAIT);
        if (got < 0)
            return;
        if (static_cast<std::size_t>(got) < kTransferHeaderSize + 8)
            continue;
        const std::size_t length = static_cast<std::size_t>(got) - kTransferHeaderSize;
        if (length > 0xFFFF - IP_HLEN)
            continue;
        transfer_header header;
        std::memcpy(&header, buffer, sizeof(header));
        pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(length), PBUF_RAM);
        if (p == nullptr)
            continue;
        std::memcpy(p->payload, buffer + kTransferHeaderSize, length);
        ip4_addr_t src;
        ip4_addr_t dst;
        ip4_addr_set_u32(&src, header.src_ip);
        ip4_addr_set_u32(&dst, header.dst_ip);
        ip4_output_if(p, &src, &dst, 255, 0, IP_PROTO_ICMP, &g().interface);
        pbuf_free(p);
    }
}

// Writes out what the stack handed over since the last call: each touched
// relay's queue once, in the order the relays were first given data, and the
// gathered datagrams for the dispatcher. Called after every batch of captured
// packets and before the work thread waits again.
void flush_batch_output() {
    auto& state = g();
    state.in_batch = false;
    if (state.acks.held() > 0 && state.output)
        state.acks.release(state.output);
    for (const RelayRef& ref : state.touched) {
        relay_conn* relay = find_relay(ref);  // the stack may have ended it since
        if (relay == nullptr || !relay->flush_pending)
            continue;
        relay->flush_pending = false;
        if (relay->state == kRelayConnected && flush_to_socket(*relay) != ERR_OK)
            relay->state = kRelayClosing;
    }
    state.touched.clear();
    state.udp_out.send_all();
    state.icmp_out.send_all();
    if (state.output_flush)
        state.output_flush();
}

// Buffers for taking several captured packets with one system call. Left
// uninitialised: a slot's pages become resident as packets fill them (a
// captured packet takes one page of its 64 KiB), not all 2 MiB at the start.
struct PacketBatch {
    static constexpr int kSlots = 32;
    std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kSlots * kMaxDatagram]};
    iovec iov[kSlots];
    mmsghdr msgs[kSlots];

    // Points every slot at its buffer again, whole, for the next recvmmsg
    // (which wrote each taken slot's length into its header).
    void arm() {
        for (int i = 0; i < kSlots; ++i) {
            iov[i].iov_base = storage.get() + static_cast<std::size_t>(i) * kMaxDatagram;
            iov[i].iov_len = kMaxDatagram;
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

void read_captured_packets(int listen_s, PacketBatch& batch) {
    netif* nif = &g().interface;
    for (int round = 0; round < kDatagramsPerPass / PacketBatch::kSlots; ++round) {
        batch.arm();
        const int count =
            recvmmsg(listen_s, batch.msgs, PacketBatch::kSlots, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            const std::size_t got = batch.msgs[i].msg_len;
            if (got == 0 || got > kMaxDatagram)
                continue;
            pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(got), PBUF_RAM);
            if (p == nullptr)
                continue;
            std::memcpy(p->payload, batch.iov[i].iov_base, got);
            g().in_batch = true;
            if (nif->input(p, nif) != ERR_OK)
                pbuf_free(p);
        }
        flush_batch_output();
        if (count < PacketBatch::kSlots)
            return;
    }
}

// The dispatcher's UDP replies, taken with recvmmsg into the packet batch's
// buffers (this thread's, free between batches), up to kDatagramsPerPass a
// pass; each is handed to the stack in arrival order.
void read_udp_replies(PacketBatch& batch) {
    const int s = g().g_sock_udp_transfer_s;
    for (int round = 0; round < kDatagramsPerPass / PacketBatch::kSlots; ++round) {
        batch.arm();
        const int count = recvmmsg(s, batch.msgs, PacketBatch::kSlots, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            return;  // nothing more, or an error: ignored
        for (int i = 0; i < count; ++i) {
            const std::size_t got = batch.msgs[i].msg_len;
            if (got <= kTransferHeaderSize)
                continue;
            const auto* buffer = static_cast<const std::uint8_t*>(batch.iov[i].iov_base);
            transfer_header header;
            std::memcpy(&header, buffer, sizeof(header));
            engine_stack::udp_reply_output(header.src_ip, header.src_port, header.dst_ip,
                                           header.dst_port, buffer + kTransferHeaderSize,
                                           got - kTransferHeaderSize);
        }
        if (count < PacketBatch::kSlots)
            return;
    }
}

// The wait set's tags of the fixed sockets; a relay's tag is its id and
// socket number (ids start at 1, so no relay tag is below 2^32).
constexpr std::uint64_t kTagUdpTransfer = 1;
constexpr std::uint64_t kTagIcmpTransfer = 2;
constexpr std::uint64_t kTagInput = 3;
constexpr int kEventsPerWait = 256;

std::uint32_t to_epoll(std::int16_t events) {
    std::uint32_t out = 0;
    if (events & util::kPollIn)
        out |= EPOLLIN | EPOLLPRI;
    if (events & util::kPollOut)
        out |= EPOLLOUT;
    return out;
}

// What a wait reported, as util::poll_sockets reports it for the events asked.
std::int16_t from_epoll(std::uint32_t got, std::int16_t asked) {
    const bool failed = got & (EPOLLERR | EPOLLHUP);
    std::int16_t out = 0;
    if ((asked & util::kPollIn) && (got & (EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP)))
        out |= util::kPollIn;
    if ((asked & util::kPollOut) && (got & EPOLLOUT) && !failed)
        out |= util::kPollOut;
    if ((asked & util::kPollErrors) && failed)
        out |= util::kPollErrors;
    return out;
}

// Registers the relay for `events` unless it already is; false when the
// wait set refuses it.
bool register_relay(int wait_set, relay_conn& relay, std::int16_t events) {
    if (relay.registered == events)
        return true;
    epoll_event ev{};
    ev.events = to_epoll(events);
    ev.data.u64 = relay.id << 32 | static_cast<std::uint32_t>(relay.socket);
    const int op = relay.registered < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(wait_set, op, relay.socket, &ev) != 0) {
        errno_error();
        return false;
    }
    relay.registered = events;
    return true;
}

void sock_socket_work(int listen_s) {
    auto& state = g();
    LOG_INFO("sock_socket_work begin work");
    const int wait_set = epoll_create1(EPOLL_CLOEXEC);
    if (wait_set < 0) {
        LOG_ERROR("fatal error, epoll_create1 error:%u", errno_error());
        return;
    }
    state.wait_set = wait_set;
    for (auto [fd, tag] : {std::pair{state.g_sock_udp_transfer_s, kTagUdpTransfer},
                           {state.g_sock_icmp_transfer_s, kTagIcmpTransfer},
                           {listen_s, kTagInput}}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLPRI;
        ev.data.u64 = tag;
        if (epoll_ctl(wait_set, EPOLL_CTL_ADD, fd, &ev) != 0) {
            LOG_ERROR("fatal error, epoll_ctl error:%u fd=%d", errno_error(), fd);
            state.wait_set = -1;
            close(wait_set);
            return;
        }
    }
    epoll_event events[kEventsPerWait];
    std::vector<std::uint8_t> relay_buffer(kMaxDatagram);
    std::vector<std::uint8_t> datagram_buffer(kMaxDatagram);
    auto packet_batch = std::make_unique<PacketBatch>();
    u32_t last_timers = sys_now();
    while (!state.stop_work.load(std::memory_order_relaxed)) {
        // Data the timers or the relays' own traffic handed over this pass.
        flush_batch_output();
        // What each relay waits for is decided anew every pass, as the stack
        // and the queues stand now; the wait set hears of changes only.
        for (auto it = state.relays.begin(); it != state.relays.end();) {
            relay_conn& relay = *it->second;
            if (relay.state == kRelayClosing) {
                end_relay(relay);
                it = state.relays.erase(it);
                continue;
            }
            std::int16_t wanted = util::kPollErrors;
            if (relay.pcb_type != kPcbTcp) {
                LOG_ERROR("fatal error, error pcb_type=%d", relay.pcb_type);
                relay.state = kRelayClosing;
            } else if (relay.state == kRelayConnecting || !relay.queue.empty()) {
                wanted |= util::kPollOut;
            } else if (relay.pcb != nullptr && pcb_room(relay.pcb) > 0) {
                wanted |= util::kPollIn;
            }
            if (!register_relay(wait_set, relay, wanted)) {
                LOG_ERROR("relay socket not waited for, closed error:%u", last_error());
                relay.state = kRelayClosing;
            }
            ++it;
        }

        // Relays ended above may have sent their last segments.
        if (state.output_flush)
            state.output_flush();
        int ready;
        do {
            ready = epoll_wait(wait_set, events, kEventsPerWait, kPollTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        const u32_t now = sys_now();
        if (static_cast<u32_t>(now - last_timers) > kTimerPacingMs) {
            last_timers = now;
            sys_check_timeouts();
        }
        if (ready < 0) {
            LOG_ERROR("fatal error, poll error  ret=%d  error:%u index=%d", ready, errno_error(),
                      static_cast<int>(state.relays.size() + 3));
            break;
        }
        bool udp_replies = false;
        bool icmp_replies = false;
        bool captured = false;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kTagUdpTransfer) {
                udp_replies = true;
            } else if (tag == kTagIcmpTransfer) {
                icmp_replies = true;
            } else if (tag == kTagInput) {
                captured = true;
            } else {
                // The timers, or a relay served before it in this pass, may
                // have ended it.
                relay_conn* relay =
                    find_relay({static_cast<int>(static_cast<std::uint32_t>(tag)), tag >> 32});
                if (relay != nullptr && relay->registered >= 0) {
                    const std::int16_t got = from_epoll(events[i].events, relay->registered);
                    if (got != 0)
                        serve_relay(*relay, got, relay_buffer.data());
                }
            }
        }
        if (udp_replies)
            read_udp_replies(*packet_batch);
        if (icmp_replies)
            read_icmp_replies(datagram_buffer.data());
        if (captured)
            read_captured_packets(listen_s, *packet_batch);
    }
    // What the last pass sent and the output still holds goes now.
    if (state.output_flush)
        state.output_flush();
    for (auto& [socket, relay] : state.relays)
        relay->registered = -1;
    state.wait_set = -1;
    close(wait_set);
    LOG_INFO("sock_socket_work exit");
}

void sock_work_thread(int listen_s) {
    pthread_setname_np(pthread_self(), "sock_work");
    sock_socket_work(listen_s);
}

err_t interface_init(netif* nif) {
    nif->name[0] = 'v';
    nif->name[1] = 's';
    nif->mtu = 0;  // the stack neither fragments nor lowers the segment size
    nif->output = sock_netif_output;
    return ERR_OK;
}

// Interface and listener, once per process.
void set_up_stack() {
    auto& state = g();
    if (state.stack_ready)
        return;
    lwip_init();  // also starts the reassembly timer
    ip4_addr_t addr;
    ip4_addr_t mask;
    ip4_addr_t gw;
    IP4_ADDR(&addr, 127, 0, 0, 1);
    IP4_ADDR(&mask, 255, 0, 0, 0);
    IP4_ADDR(&gw, 127, 0, 0, 1);
    netif_add(&state.interface, &addr, &mask, &gw, nullptr, interface_init,
              engine_stack::ip4_input);
    netif_set_default(&state.interface);  // replies to any address leave here
    netif_set_up(&state.interface);
    netif_set_link_up(&state.interface);
    // A failure here is not examined: without a listener every new connection
    // gets a RST.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb != nullptr) {
        tcp_setprio(pcb, TCP_PRIO_NORMAL);
        if (tcp_bind(pcb, IP4_ADDR_ANY, 0) == ERR_OK) {
            tcp_pcb* listening = tcp_listen(pcb);
            if (listening != nullptr) {
                tcp_accept(listening, on_lwip_accept);
                state.listener = listening;
            }
        } else {
            tcp_abort(pcb);
        }
    }
    state.stack_ready = true;
}

// Ends a running work thread and the relays it served.
void end_previous_start() {
    auto& state = g();
    if (state.work_thread.joinable()) {
        state.stop_work.store(true);
        state.work_thread.join();
        state.stop_work.store(false);
    }
    for (auto& [socket, relay] : state.relays) {
        if (relay->pcb != nullptr) {
            tcp_pcb* pcb = relay->pcb;
            relay->pcb = nullptr;
            detach_pcb(pcb);
            tcp_abort(pcb);
        }
        close_relay_socket(*relay);
        free_queue(*relay);
    }
    // The resets the aborts sent.
    if (state.output_flush)
        state.output_flush();
    state.relays.clear();
    state.touched.clear();
    state.in_batch = false;
    state.acks.clear();
    state.udp_out.clear();
    state.icmp_out.clear();
}

// Creates a transfer socket when there is none yet and connects it to its
// dispatcher listener, so that only the dispatcher's replies are taken.
enum class TransferKind { kUdp, kIcmp };

bool open_transfer_socket(TransferKind kind, const ListenerAddress& peer) {
    const bool udp = kind == TransferKind::kUdp;
    int& s = udp ? g().g_sock_udp_transfer_s : g().g_sock_icmp_transfer_s;
    if (s == kInvalidSocket) {
        s = sock_create_udp_transfer_socket();
        if (s == kInvalidSocket) {
            if (udp)
                LOG_ERROR("g_sock_udp_transfer_s == util_socket_invalid error=%d",
                          static_cast<int>(last_error()));
            else
                LOG_ERROR("g_sock_icmp_transfer_s == util_socket_invalid error=%d",
                          static_cast<int>(last_error()));
            return false;
        }
    }
    if (!connect_datagram(s, to_sockaddr(peer))) {
        if (udp)
            LOG_ERROR("g_sock_udp_transfer_s connect error=%d addr:%s",
                      static_cast<int>(last_error()),
                      util::ip_port_to_text(peer.ip, ntohs(peer.port)).c_str());
        else
            LOG_ERROR("g_sock_icmp_transfer_s connect error=%d addr:%s",
                      static_cast<int>(last_error()),
                      util::ip_port_to_text(peer.ip, ntohs(peer.port)).c_str());
        return false;
    }
    return true;
}

bool open_input_sockets() {
    auto& state = g();
    if (state.g_net_if_input_socke == kInvalidSocket) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            LOG_ERROR("g_net_if_input_socke == util_socket_invalid error=%d",
                      static_cast<int>(errno_error()));
            return false;
        }
        const sockaddr_in local = loopback_any_port();
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            LOG_ERROR("g_net_if_input_socke bind error=%d", static_cast<int>(errno_error()));
            close(s);
            return false;
        }
        util::set_non_blocking(s);
        enlarge_buffers(s);
        state.g_net_if_input_socke = s;
    }
    if (state.listen_socket == kInvalidSocket) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            LOG_ERROR("net if listen s == util_socket_invalid error=%d",
                      static_cast<int>(errno_error()));
            return false;
        }
        const sockaddr_in local = loopback_any_port();
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            LOG_ERROR("s bind error=%d", static_cast<int>(errno_error()));
            close(s);
            return false;
        }
        sockaddr_in bound{};
        if (!bound_address(s, bound)) {
            LOG_ERROR("s getsockname error=%d", static_cast<int>(last_error()));
            close(s);
            return false;
        }
        // Only the input socket may feed the stack, and it only the stack.
        sockaddr_in input{};
        if (!bound_address(state.g_net_if_input_socke, input) || !connect_datagram(s, input) ||
            !connect_datagram(state.g_net_if_input_socke, bound)) {
            LOG_ERROR("net if input connect error=%d", static_cast<int>(last_error()));
            close(s);
            return false;
        }
        state.input_address = bound;
        LOG_INFO("net_if listen socket bind addr:%s:%hu",
                 util::inet_ntoa_string(bound.sin_addr).c_str(), ntohs(bound.sin_port));
        util::set_non_blocking(s);
        enlarge_buffers(s);
        state.listen_socket = s;
    }
    return true;
}

}  // namespace

int sock_start(AdapterOutput output, AdapterFlush flush) {
    util::wsa_startup();
    auto& state = g();
    end_previous_start();
    set_up_stack();
    state.output = std::move(output);
    state.output_flush = std::move(flush);

    const DispatcherListeners listeners = dispatcher_listeners();
    engine_stack::set_udp_hook(udp_to_dispatcher);
    if (!open_transfer_socket(TransferKind::kUdp, listeners.udp))
        return -1;
    engine_stack::set_icmp_hook(icmp_to_dispatcher);
    if (!open_transfer_socket(TransferKind::kIcmp, listeners.icmp))
        return -1;
    if (!open_input_sockets())
        return -1;
    try {
        state.work_thread = std::thread(sock_work_thread, state.listen_socket);
    } catch (const std::system_error& e) {
        LOG_ERROR("util_thread_create sock_work_thread error=%d", e.code().value());
        return -1;
    }
    state.started.store(true, std::memory_order_release);
    return 0;
}

void sock_net_if_input(const std::uint8_t* packet, std::size_t length) {
    const auto size = static_cast<std::uint32_t>(length);
    sock_net_if_input_batch(&packet, &size, 1);
}

void sock_net_if_input_batch(const std::uint8_t* const* packets, const std::uint32_t* lengths,
                             std::size_t count) {
    auto& state = g();
    if (!state.started.load(std::memory_order_acquire))
        return;
    constexpr std::size_t kMost = 64;
    iovec iov[kMost];
    mmsghdr msgs[kMost];
    while (count > 0) {
        const std::size_t n = std::min(count, kMost);
        for (std::size_t i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<std::uint8_t*>(packets[i]);
            iov[i].iov_len = lengths[i];
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent =
            sendmmsg(state.g_net_if_input_socke, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (sent <= 0) {
            // The first packet could not be sent: said as for a single one,
            // then the rest go on.
            const std::uint32_t error = sent < 0 ? errno_error() : last_error();
            LOG_ERROR("fatl error, net if input send error ret:%d data_len:%d error:%u", sent,
                      static_cast<int>(lengths[0]), error);
            sent = 1;
        }
        packets += sent;
        lengths += sent;
        count -= static_cast<std::size_t>(sent);
    }
}

sockaddr_in sock_net_if_input_address() {
    auto& state = g();
    if (!state.started.load(std::memory_order_acquire))
        return sockaddr_in{};
    return state.input_address;
}
