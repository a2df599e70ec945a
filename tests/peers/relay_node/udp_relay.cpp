/*
 * Runs the relay in two threads. `listen` binds the client-facing socket, records the port it got
 * and makes an eventfd used to wake the loop; `start` must follow a successful `listen`. The loop
 * thread polls the client socket, the eventfd and one socket per client flow: `on_client` decodes
 * client datagrams and `drain_replies` returns replies, with `Batch` objects grouping receives and
 * sends into `recvmmsg`/`sendmmsg` calls. ICMP probes become `Pending` entries under
 * `pending_mutex_`, which `answer_loop` sends at their due time. `flows_` is used only by the loop
 * thread and by `stop` after the join, and records go into `datagrams_`/`probes_` under `mutex_`.
 */
#include "tests/peers/relay_node/udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace peers {
namespace {

// Microseconds on the monotonic clock, the time base of `Pending::due_us`; for example 3 s plus
// 250000 ns gives 3000250.
std::int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Both arguments are in network order and only the port is converted, so probes pass 0 and get a
// text ending in ":0".
std::string text_of(std::uint32_t ip, std::uint16_t port_net) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(port_net));
}

// Splits at the last colon. The port is read with `atoi`, so a non-numeric port gives 0 without
// failing; only the address part decides the result.
bool parse_endpoint(const std::string& text, sockaddr_in& out) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Room for a burst while the thread is away (a benchmark's stream).
void big_receive_buffer(int fd) {
    // `SO_RCVBUFFORCE` may go past the system limit but needs privilege; when it is refused,
    // `SO_RCVBUF` asks for the same 8 MiB, which the kernel caps at its limit.
    const int size = 8 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// The network-order address is shifted above the 16-bit network-order port, so each address:port
// pair gets its own key within 48 bits.
std::uint64_t key_of(const sockaddr_in& a) {
    return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

}  // namespace

UdpRelay::~UdpRelay() {
    stop();
}

bool UdpRelay::listen(const UdpRelaySetup& setup, std::string* why) {
    setup_ = setup;
    // With an empty `dns_upstream`, `upstream_` keeps `sin_family` 0, which `on_client` reads as
    // no upstream, and type-2 datagrams are dropped.
    if (!setup.dns_upstream.empty() && !parse_endpoint(setup.dns_upstream, upstream_)) {
        if (why)
            *why = "bad DNS upstream " + setup.dns_upstream;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(setup.port);
    // A failed socket, an address that does not parse or a failed bind all return false with a
    // reason.
    if (fd_ < 0 || inet_pton(AF_INET, setup.address.c_str(), &a.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (why)
            *why = "udp relay cannot bind " + setup.address + ": " + std::strerror(errno);
        return false;
    }
    big_receive_buffer(fd_);
    socklen_t len = sizeof(a);
    // Reads back the port the kernel chose when `setup.port` is 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // `stop` writes this eventfd so that `poll` returns at once instead of after its 50 ms
    // timeout.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    return wake_fd_ >= 0;
}

bool UdpRelay::start() {
    // Without a bound socket no thread is made.
    if (fd_ < 0)
        return false;
    thread_ = std::thread([this] { loop(); });
    answer_thread_ = std::thread([this] { answer_loop(); });
    return true;
}

// A second call, such as the one from the destructor, finds no joinable thread, an empty `flows_`
// and fds of -1, so it closes nothing more.
void UdpRelay::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
        thread_.join();
        { std::lock_guard<std::mutex> lock(pending_mutex_); }
        pending_cv_.notify_all();
        answer_thread_.join();
    }
    for (auto& [key, flow] : flows_)
        close(flow.first);
    flows_.clear();
    if (fd_ >= 0)
        close(fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    fd_ = wake_fd_ = -1;
}

// Returns a copy taken under `mutex_`, so the caller gets a snapshot while the loop thread keeps
// appending.
std::vector<SeenRelayDatagram> UdpRelay::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<SeenIcmpProbe> UdpRelay::probes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
}

// Datagrams taken or sent with one system call.
struct UdpRelay::Batch {
    // 64 datagrams per system call. A slot of 9 + 65536 bytes fits the largest UDP payload behind
    // the 9-byte header, so `drain_replies` can receive at offset 9 and write the header in place;
    // the storage is 64 × 65545 = 4194880 bytes.
    static constexpr int kSlots = 64;
    static constexpr std::size_t kSlotSize = 9 + 65536;
    std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kSlots * kSlotSize);
    iovec iov[kSlots];
    mmsghdr msgs[kSlots];
    sockaddr_in addr[kSlots];
    int fd[kSlots];
    int count = 0;

    // Slot i starts at i × 65545 bytes; for example, slot 2 starts at 131090.
    std::uint8_t* slot(int i) { return storage.data() + static_cast<std::size_t>(i) * kSlotSize; }

    // Receives up to kSlots datagrams from fd, each `at` bytes into its slot.
    int receive(int from_fd, std::size_t at) {
        // Every header is rebuilt on each call because `recvmmsg` overwrites `msg_namelen` and
        // `msg_len`.
        for (int i = 0; i < kSlots; ++i) {
            iov[i].iov_base = slot(i) + at;
            iov[i].iov_len = kSlotSize - at;
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &addr[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(addr[i]);
        }
        // Returns the count received, or -1 when nothing is waiting. Callers loop while i < n, so
        // -1 processes nothing.
        return recvmmsg(from_fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
    }

    // Queues a copy of the datagram; sends what is queued once full.
    void add(int to_fd, const sockaddr_in& to, const std::uint8_t* data, std::size_t length) {
        // Flushing when full keeps at most `kSlots` entries queued. The data is copied, so the
        // caller's buffer can be reused at once; the length must fit in a slot.
        if (count == kSlots)
            flush();
        std::memcpy(slot(count), data, length);
        iov[count].iov_base = slot(count);
        iov[count].iov_len = length;
        addr[count] = to;
        fd[count] = to_fd;
        msgs[count] = mmsghdr{};
        msgs[count].msg_hdr.msg_iov = &iov[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        msgs[count].msg_hdr.msg_name = &addr[count];
        msgs[count].msg_hdr.msg_namelen = sizeof(addr[count]);
        ++count;
    }

    // Sends the queue, each run of one socket with one call; a datagram the
    // kernel refuses is dropped.
    void flush() {
        // Consecutive entries for the same fd share one `sendmmsg`; for example, fds [5,5,7,5]
        // give runs of 2, 1 and 1, so three calls.
        int i = 0;
        while (i < count) {
            int run = 1;
            while (i + run < count && fd[i + run] == fd[i])
                ++run;
            int done = 0;
            while (done < run) {
                const int n = sendmmsg(fd[i], msgs + i + done, static_cast<unsigned>(run - done),
                                       MSG_DONTWAIT);
                // A return of 0 or -1 skips the first remaining entry of the run, so the loop
                // always moves forward.
                done += n > 0 ? n : 1;
            }
            i += run;
        }
        count = 0;
    }
};

void UdpRelay::loop() {
    // Both batches are heap-allocated because each holds about 4 MB of slots.
    auto in = std::make_unique<Batch>();
    auto out = std::make_unique<Batch>();
    std::vector<pollfd> polls;
    std::vector<std::uint64_t> keys;
    while (!stopping_) {
        // The poll set is rebuilt on every pass because `on_client` may add flows. `keys[i]`
        // matches `polls[i + 2]`.
        polls = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        keys.clear();
        for (auto& [key, flow] : flows_) {
            polls.push_back({flow.first, POLLIN, 0});
            keys.push_back(key);
        }
        // The 50 ms timeout bounds how long the loop takes to see `stopping_`, even without the
        // eventfd.
        poll(polls.data(), polls.size(), 50);
        if (polls[0].revents & POLLIN) {
            // At most 16 × 64 = 1024 client datagrams per pass, so the flow sockets are visited in
            // between.
            for (int round = 0; round < 16; ++round) {
                const int n = in->receive(fd_, 0);
                for (int i = 0; i < n; ++i)
                    on_client(in->slot(i), in->msgs[i].msg_len, in->addr[i], *out);
                // Sends the forwarded payloads of each round before the next receive reuses the
                // slots of `in`.
                out->flush();
                // Fewer than 64, or -1, means the socket has nothing more to read now.
                if (n < Batch::kSlots)
                    break;
            }
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (polls[i + 2].revents & POLLIN) {
                auto flow = flows_.find(keys[i]);
                if (flow != flows_.end())
                    drain_replies(flow->second.first, flow->second.second, *in, *out);
            }
        }
    }
}

// Asks for `SCHED_FIFO` priority 1 and 1 ns timer slack; failures are ignored. The thread holds
// `pending_mutex_` except while it waits or sleeps.
void UdpRelay::answer_loop() {
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // where allowed
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(pending_mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            // The wait has no predicate; the loop re-checks `stopping_` and emptiness after every
            // wakeup, spurious ones included.
            pending_cv_.wait(lock);
            continue;
        }
        // Scans for the earliest due time because `pending_` is in arrival order.
        std::int64_t due = pending_.front().due_us;
        for (const Pending& p : pending_)
            due = std::min(due, p.due_us);
        const std::int64_t left = due - mono_us();
        if (left > 0) {
            lock.unlock();
            // Sleeps to the due time; a probe due earlier arrives only after a
            // later one when the delay changes, which it does not while running.
            const timespec until{static_cast<time_t>(due / 1000000),
                                 static_cast<long>(due % 1000000) * 1000};
            // Sleeps until an absolute time; for example, due 3000250 µs becomes tv_sec 3 and
            // tv_nsec 250000000.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            lock.lock();
            continue;
        }
        // Sends every entry that is due. The `icmp_answers` copies of one probe share a due time,
        // so they go out back to back.
        const std::int64_t now = mono_us();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due_us <= now) {
                // Sent from the client-facing socket, so the answer comes from the relay's own
                // port.
                sendto(fd_, it->message, sizeof(it->message), 0,
                       reinterpret_cast<const sockaddr*>(&it->to), sizeof(it->to));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void UdpRelay::on_client(const std::uint8_t* data, std::size_t length, const sockaddr_in& from,
                         Batch& out) {
    // Anything shorter than the 9-byte header, such as the test's 3-byte datagram, is only
    // counted.
    if (length < 9) {
        ++short_;
        return;
    }
    std::uint32_t ip = 0;
    // Only exactly 9 bytes with a first byte of 9 is a probe. Any other datagram, including a
    // longer one starting with 9, takes the relay path.
    if (data[0] == 9 && length == 9) {
        std::memcpy(&ip, data + 5, 4);
        SeenIcmpProbe probe;
        probe.peer = text_of(from.sin_addr.s_addr, from.sin_port);
        // The two bytes are little-endian; for example, 0x34, 0x12 gives 0x1234.
        probe.id = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
        probe.line = static_cast<std::uint16_t>(data[3] | (data[4] << 8));
        probe.destination = text_of(ip, 0);
        if (setup_.record) {
            std::lock_guard<std::mutex> lock(mutex_);
            probes_.push_back(probe);
        }
        Pending p;
        p.to = from;
        std::memcpy(p.message, data, 9);
        if (!setup_.icmp_reply_from.empty()) {
            in_addr a{};
            inet_pton(AF_INET, setup_.icmp_reply_from.c_str(), &a);
            // Replaces bytes 5–8, the address the answer names, with the configured reply address.
            std::memcpy(p.message + 5, &a.s_addr, 4);
        }
        // For example, a delay of 30 ms puts the due time 30000 µs after now.
        p.due_us = mono_us() + static_cast<std::int64_t>(setup_.icmp_delay_ms) * 1000;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            // With `icmp_answers` 0 nothing is queued, but the probe is still recorded.
            for (int i = 0; i < setup_.icmp_answers; ++i)
                pending_.push_back(p);
        }
        pending_cv_.notify_all();
        return;
    }
    std::uint16_t port = 0, src_port = 0;
    // The address and port stay in network order as read from the wire, so they go straight into
    // `sockaddr_in`; only `src_port` is converted, for the record.
    std::memcpy(&ip, data + 1, 4);
    std::memcpy(&port, data + 5, 2);
    std::memcpy(&src_port, data + 7, 2);
    // Only the low 4 bits select the type.
    const int type = data[0] & 0x0f;
    if (setup_.record) {
        SeenRelayDatagram seen;
        seen.peer = text_of(from.sin_addr.s_addr, from.sin_port);
        seen.type = type;
        seen.destination = text_of(ip, port);
        seen.src_port = ntohs(src_port);
        seen.payload.assign(data + 9, data + length);
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.push_back(std::move(seen));
    }
    // Counts every non-probe datagram that has a header, including those dropped below for an
    // unknown type, a missing upstream or a failed socket.
    ++relayed_;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (type == 1) {
        to.sin_addr.s_addr = ip;
        to.sin_port = port;
    } else if (type == 2 && upstream_.sin_family == AF_INET) {
        to = upstream_;
    } else {
        return;
    }
    // One flow per client address, shared by both types and all destinations, so every reply on
    // that socket goes back to this client.
    auto flow = flows_.find(key_of(from));
    if (flow == flows_.end()) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound to the configured address with port 0, so the kernel picks a port for the flow.
        inet_pton(AF_INET, setup_.address.c_str(), &local.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        big_receive_buffer(fd);
        flow = flows_.emplace(key_of(from), std::make_pair(fd, from)).first;
    }
    // Forwards only the payload after the header; a 9-byte datagram becomes an empty one.
    out.add(flow->second.first, to, data + 9, length - 9);
}

// Receives each reply 9 bytes into its slot and writes the header in front of it: type 1, the
// replying address and port as received, and source port 0. Reusing `in` works because `on_client`
// copied its output into `out`, which was already flushed.
void UdpRelay::drain_replies(int flow_fd, const sockaddr_in& client, Batch& in, Batch& out) {
    for (int round = 0; round < 16; ++round) {
        const int n = in.receive(flow_fd, 9);
        for (int i = 0; i < n; ++i) {
            std::uint8_t* d = in.slot(i);
            d[0] = 1;
            std::memcpy(d + 1, &in.addr[i].sin_addr.s_addr, 4);
            std::memcpy(d + 5, &in.addr[i].sin_port, 2);
            d[7] = d[8] = 0;
            out.add(fd_, client, d, 9 + in.msgs[i].msg_len);
        }
        // Counts replies received, leaving out the -1 of an empty read.
        returned_ += n > 0 ? static_cast<std::size_t>(n) : 0;
        out.flush();
        if (n < Batch::kSlots)
            break;
    }
}

}  // namespace peers
