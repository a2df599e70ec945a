// The dispatcher's UDP path.
#include "engine/net_sock/udp_dispatcher.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/net_sock/acc_domain_set.h"
#include "engine/net_sock/addrprocessmgr.h"
#include "engine/net_sock/dns_parser.h"
#include "engine/net_sock/domain_resolve_result_mgr.h"
#include "engine/net_sock/name_sniff.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/net_sock/task_queue.h"
#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

namespace {

constexpr int kPollMs = 50;
constexpr std::int64_t kRefusalLogEveryMs = 1000;
// Datagrams taken from one socket in one pass, in arrival order, so that a
// burst costs one poll instead of one per datagram.
constexpr int kPerPass = 256;
// Datagrams taken with one recvmmsg, and sends queued for one sendmmsg.
constexpr int kReceiveSlots = 32;
constexpr int kSendSlots = 64;
// A session socket's receive buffer: room for a burst of replies between
// two passes.
constexpr int kSessionBuffer = 1024 * 1024;
// Idle sessions are looked for at most this often (their time-outs are
// seconds long); the wall clock is read once per pass.
constexpr std::int64_t kSweepEveryMs = 50;
constexpr int kListenerBuffer = 4 * 1024 * 1024;

int last_error() {
    return static_cast<int>(plat::set_last_error_from_errno());
}

std::uint32_t addr(const char* text) {
    return inet_addr(text);
}

const std::uint32_t kGoogleDns = addr("8.8.8.8");
const std::uint32_t kGoogleDnsOther = addr("8.8.4.4");

std::string endpoint(std::uint32_t ip, std::uint16_t port_net) {
    return util::inet_ntoa_string(ip) + ":" + std::to_string(ntohs(port_net));
}

sockaddr_in make_addr(std::uint32_t ip, std::uint16_t port_net) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port_net;
    return a;
}

// Owner-lookup workers waiting to ask again (kMaxRetryingOwnerLookups).
std::atomic<int> g_retrying_lookups{0};

// Runs on a worker: finds the owner of the datagram's source and hands the
// datagram back to the listener with flag 3.
void resolve_udp_owner_task(std::vector<std::uint8_t> copy, std::shared_ptr<std::mutex> lock,
                            int pool_socket, sockaddr_in target) {
    transfer_header header;
    std::memcpy(&header, copy.data(), sizeof(header));
    std::string name;
    std::uint32_t pid = 0;
    AddrProcessMgr::FlowOwner owner = AddrProcessMgr::FlowOwner::kNotFound;
    // A socket not found at once is asked for twice more, a little later; but
    // only by a few workers at a time: a stream of datagrams from sockets
    // closed at once (anyone's) must not hold the pool that the next flow's
    // lookup waits for.
    bool retrying = false;
    for (int attempt = 0; attempt < 3 && owner == AddrProcessMgr::FlowOwner::kNotFound; ++attempt) {
        if (attempt == 1) {
            if (g_retrying_lookups.fetch_add(1) >= kMaxRetryingOwnerLookups) {
                g_retrying_lookups.fetch_sub(1);
                break;
            }
            retrying = true;
        }
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        pid = 0;
        owner =
            AddrProcessMgr::instance().get_flow_owner(header.src_ip, header.src_port, header.dst_ip,
                                                      header.dst_port, IPPROTO_UDP, &name, &pid);
    }
    if (retrying)
        g_retrying_lookups.fetch_sub(1);
    // No name (another user's socket, or none found) sends the flow direct.
    if (owner == AddrProcessMgr::FlowOwner::kOtherUser) {
        pid = 0;
        name.clear();
    } else if (owner != AddrProcessMgr::FlowOwner::kActingUser) {
        LOG_ERROR(
            "get_process_info local_ip=%s local_port=%hu des_ip=%s des_port=%hu pid=%lu "
            "process_name=%s",
            util::inet_ntoa_string(header.src_ip).c_str(), ntohs(header.src_port),
            util::inet_ntoa_string(header.dst_ip).c_str(), ntohs(header.dst_port),
            static_cast<unsigned long>(pid), util::log_text(name).c_str());
        pid = 0;
        name.clear();
    }
    header.flag = kTransferOwnerFound;
    header.process_id = pid;
    std::memset(header.process_name, 0, sizeof(header.process_name));
    std::memcpy(header.process_name, name.data(),
                std::min(name.size(), sizeof(header.process_name) - 1));
    std::memcpy(copy.data(), &header, sizeof(header));
    std::lock_guard<std::mutex> guard(*lock);
    sendto(pool_socket, copy.data(), copy.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&target), sizeof(target));
}

}  // namespace

// kReceiveSlots datagram buffers laid out as the single buffer is. Left
// uninitialised: a slot's pages become resident as datagrams fill them, not
// all 2 MiB at the start.
struct UdpDispatcher::ReceiveBatch {
    std::unique_ptr<std::uint8_t[]> storage{
        new std::uint8_t[static_cast<std::size_t>(kReceiveSlots) * kUdpDatagramBuffer]};
    iovec iov[kReceiveSlots];
    mmsghdr msgs[kReceiveSlots];
    sockaddr_in from[kReceiveSlots];

    std::uint8_t* slot(int i) {
        return storage.get() + static_cast<std::size_t>(i) * kUdpDatagramBuffer;
    }
    // Up to kReceiveSlots datagrams, each `at` bytes into its slot; the count
    // (0 when none waits or on failure).
    int receive(int fd, std::size_t at) {
        for (int i = 0; i < kReceiveSlots; ++i) {
            iov[i].iov_base = slot(i) + at;
            iov[i].iov_len = kUdpDatagramBuffer - at;
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        int n;
        do {
            n = recvmmsg(fd, msgs, kReceiveSlots, MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? n : 0;
    }
};

// Sends queued in order; each run for one socket goes with one sendmmsg.
struct UdpDispatcher::SendBatch {
    iovec iov[kSendSlots];
    mmsghdr msgs[kSendSlots];
    sockaddr_in to[kSendSlots];
    int fd[kSendSlots];
    int count = 0;

    bool full() const { return count == kSendSlots; }
    void add(int socket, const std::uint8_t* data, std::size_t length, const sockaddr_in* target) {
        iov[count].iov_base = const_cast<std::uint8_t*>(data);
        iov[count].iov_len = length;
        msgs[count] = mmsghdr{};
        msgs[count].msg_hdr.msg_iov = &iov[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
        if (target) {
            to[count] = *target;
            msgs[count].msg_hdr.msg_name = &to[count];
            msgs[count].msg_hdr.msg_namelen = sizeof(to[count]);
        }
        fd[count] = socket;
        ++count;
    }
    // The results are not examined: a datagram the kernel refuses is lost.
    void flush() {
        int i = 0;
        while (i < count) {
            int run = 1;
            while (i + run < count && fd[i + run] == fd[i])
                ++run;
            int done = 0;
            while (done < run) {
                const int n = sendmmsg(fd[i], msgs + i + done, static_cast<unsigned>(run - done),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                done += n > 0 ? n : 1;
            }
            i += run;
        }
        count = 0;
    }
};

void write_relay_udp_header(std::uint8_t* at, std::uint8_t type, std::uint32_t ip,
                            std::uint16_t port, std::uint16_t src_port) {
    at[0] = type;
    std::memcpy(at + 1, &ip, 4);
    std::memcpy(at + 5, &port, 2);
    std::memcpy(at + 7, &src_port, 2);
}

std::uint64_t udp_flow_key(std::uint32_t ip, std::uint16_t port) {
    return (static_cast<std::uint64_t>(ip) << 16) | port;
}

UdpDispatcher::UdpDispatcher(int listener, std::uint16_t generation)
    : listener_(listener),
      generation_(generation),
      send_(std::make_unique<SendBatch>()),
      send_lock_(std::make_shared<std::mutex>()) {
    socklen_t len = sizeof(listener_addr_);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&listener_addr_), &len);
    // Room for the bursts the stack port hands over between two passes.
    const int size = kListenerBuffer;
    if (setsockopt(listener_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    target_addr_ = listener_addr_;
    if (target_addr_.sin_addr.s_addr == 0)
        target_addr_.sin_addr.s_addr = sock_dispatcher::instance().local_ip();
}

UdpDispatcher::~UdpDispatcher() {
    if (listener_ >= 0)
        close(listener_);
    for (auto& [key, s] : live_)
        if (s.socket >= 0)
            close(s.socket);
    for (auto& [key, s] : pending_add_)
        if (s.socket >= 0)
            close(s.socket);
    tasks_.reset();  // the workers finish what is queued and are joined
    if (pool_socket_ >= 0)
        close(pool_socket_);
}

bool UdpDispatcher::open() {
    pool_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (pool_socket_ < 0) {
        LOG_ERROR("create udp_pool_send_s error, GetError()=%d", last_error());
        return false;
    }
    util::set_non_blocking(pool_socket_);
    // Bound where it sends, so that its datagrams carry a known source: the
    // listener accepts flag 3 from this socket alone.
    sockaddr_in local = make_addr(target_addr_.sin_addr.s_addr, 0);
    socklen_t len = sizeof(pool_addr_);
    if (bind(pool_socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(pool_socket_, reinterpret_cast<sockaddr*>(&pool_addr_), &len) != 0) {
        LOG_ERROR("create udp_pool_send_s error, GetError()=%d", last_error());
        close(pool_socket_);
        pool_socket_ = -1;
        return false;
    }
    tasks_ = std::make_unique<TaskQueue>(kUdpOwnerWorkers);
    return true;
}

void UdpDispatcher::send_datagram(int fd, const std::uint8_t* data, std::size_t length,
                                  const sockaddr_in* to) {
    if (batching_) {
        if (send_->full())
            send_->flush();
        send_->add(fd, data, length, to);
        return;
    }
    if (to)
        sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    else
        send(fd, data, length, MSG_NOSIGNAL);
}

bool UdpDispatcher::stack_sender_allowed(const sockaddr_in& from) {
    return stack_check_.allowed(from, listener_addr_);
}

void UdpDispatcher::start_owner_lookup(const std::uint8_t* datagram, std::size_t length) {
    std::vector<std::uint8_t> copy(datagram, datagram + length);
    tasks_->push([copy = std::move(copy), lock = send_lock_, fd = pool_socket_,
                  target = target_addr_]() mutable {
        resolve_udp_owner_task(std::move(copy), lock, fd, target);
    });
}

int UdpDispatcher::open_session_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("create udp dispatcher server error, GetError()=%d", last_error());
        return -1;
    }
    util::set_non_blocking(fd);
    const int size = kSessionBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const std::uint32_t local = sock_dispatcher::instance().local_ip();
    sockaddr_in a = make_addr(local, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        LOG_ERROR("udp bind addr %s:%hu error, GetError()=%d",
                  util::inet_ntoa_string(local).c_str(), static_cast<std::uint16_t>(0),
                  last_error());
        close(fd);
        return -1;
    }
    return fd;
}

void UdpDispatcher::run() {
    while (pass(kPollMs)) {
    }
}

void UdpDispatcher::apply_pending() {
    for (auto& [key, s] : pending_remove_) {
        live_.erase(key);
        if (s.socket >= 0)
            close(s.socket);
    }
    pending_remove_.clear();
    for (auto& [key, s] : pending_add_) {
        auto it = live_.find(key);
        if (it != live_.end() && it->second.socket >= 0 && it->second.socket != s.socket)
            close(it->second.socket);
        live_[key] = std::move(s);
    }
    pending_add_.clear();
}

void UdpDispatcher::end_session(std::uint64_t key) {
    if (auto pending = pending_add_.find(key); pending != pending_add_.end()) {
        if (pending->second.socket >= 0)
            close(pending->second.socket);
        pending_add_.erase(pending);
    }
    // A live session leaves at the next pass (this one polls its socket); it
    // receives nothing more meanwhile.
    if (auto live = live_.find(key); live != live_.end()) {
        pending_remove_[key] = live->second;
        live->second.socket = -1;
    }
}

void UdpDispatcher::sweep(std::int64_t now) {
    for (auto it = live_.begin(); it != live_.end();) {
        UdpSession& s = it->second;
        if (s.dns && s.last_use + kDnsSessionIdleMs <= now) {
            LOG_INFO("dns link time out. s:%d  domain:%s", s.socket,
                     util::log_text(s.domain).c_str());
        } else if (!s.dns &&
                   s.last_use + (s.owned ? kUdpSessionIdleMs : kUnownedUdpSessionIdleMs) <= now) {
            LOG_INFO("udp link time out. s:%d", s.socket);
        } else {
            ++it;
            continue;
        }
        if (s.socket >= 0)
            close(s.socket);
        it = live_.erase(it);
    }
    const std::int64_t mono = util::monotonic_ms();
    for (auto it = lookups_.begin(); it != lookups_.end();) {
        if (it->second.started + kOwnerLookupGiveUpMs <= mono) {
            LOG_ERROR("udp owner lookup of %s not answered, %zu datagrams dropped",
                      endpoint(static_cast<std::uint32_t>(it->first >> 16),
                               static_cast<std::uint16_t>(it->first & 0xffff))
                          .c_str(),
                      it->second.queued.size() + 1);
            it = lookups_.erase(it);
        } else {
            ++it;
        }
    }
}

bool UdpDispatcher::pass(int poll_ms) {
    apply_pending();
    now_ = util::monotonic_ms();
    if (now_ - last_sweep_ >= kSweepEveryMs || now_ < last_sweep_) {
        last_sweep_ = now_;
        sweep(now_);
    }

    std::vector<util::PollEntry>& entries = entries_;
    entries.clear();
    entries.push_back({listener_, util::kPollIn | util::kPollErrors, 0});
    for (auto& [key, s] : live_)
        entries.push_back({s.socket, util::kPollIn | util::kPollErrors, 0});
    int ready = util::poll_sockets(entries.data(), entries.size(), poll_ms);
    if (sock_dispatcher::instance().generation() != generation_)
        return false;
    if (ready < 0) {
        LOG_ERROR("ret < 0 error : %d", static_cast<int>(plat::get_last_error()));
        return false;
    }
    if (ready == 0)
        return true;
    if (entries[0].revents & util::kPollIn)
        receive_listener();
    if (entries[0].revents & util::kPollErrors) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(listener_, SOL_SOCKET, SO_ERROR, &err, &len);
        plat::set_last_error(err != 0 ? plat::error_from_errno(err) : 0);
        LOG_ERROR("sock transfer client socket error=%d", static_cast<int>(plat::get_last_error()));
        return false;
    }
    std::size_t i = 1;
    for (auto& [key, s] : live_) {
        if (i >= entries.size())
            break;
        const util::PollEntry& e = entries[i++];
        if (e.revents & util::kPollIn)
            receive_replies(s);
        if ((e.revents & util::kPollErrors) && s.socket >= 0)
            pending_remove_[key] = s;
    }
    return true;
}

void UdpDispatcher::flush_sends() {
    send_->flush();
}

void UdpDispatcher::receive_listener() {
    if (!receive_)
        receive_ = std::make_unique<ReceiveBatch>();  // made by the first pass that reads
    batching_ = true;
    for (int taken = 0; taken < kPerPass;) {
        const int n = receive_->receive(listener_, 0);
        for (int i = 0; i < n; ++i)
            on_listener_datagram(receive_->slot(i), receive_->msgs[i].msg_len, receive_->from[i]);
        flush_sends();  // before the slots are filled again
        taken += n;
        if (n < kReceiveSlots)
            break;
    }
    batching_ = false;
}

bool UdpDispatcher::refuse(const char* why, const transfer_header& header,
                           const sockaddr_in& from) {
    ++refusals_;
    const std::int64_t now = util::monotonic_ms();
    if (refusals_ == 1 || now - last_refusal_log_ >= kRefusalLogEveryMs) {
        last_refusal_log_ = now;
        LOG_ERROR("udp datagram flag %u from %s refused: %s (%llu refused)",
                  static_cast<unsigned>(header.flag), util::sockaddr_to_text(from).c_str(), why,
                  static_cast<unsigned long long>(refusals_));
    }
    return false;
}

void UdpDispatcher::on_listener_datagram(std::uint8_t* buffer, std::size_t length,
                                         const sockaddr_in& from) {
    if (length <= kTransferHeaderSize)
        return;
    const std::uint32_t listen_ip = sock_dispatcher::instance().listen_ip();
    const std::uint32_t local_ip = sock_dispatcher::instance().local_ip();
    transfer_header header;
    std::memcpy(&header, buffer, sizeof(header));
    if (listen_ip == 0 && from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) &&
        from.sin_addr.s_addr != local_ip)
        return;  // provider mode: only this machine's processes

    // Each flag has one writer: the stack port (adapter modes), the provider
    // (provider mode) and the owner-lookup workers of this thread.
    switch (header.flag) {
        case kTransferFromStack:
            if (listen_ip == 0)
                return void(refuse("no stack port in this mode", header, from));
            if (!stack_sender_allowed(from))
                return void(refuse("not the stack port's transfer socket", header, from));
            header.reply_ip = from.sin_addr.s_addr;
            header.reply_port = from.sin_port;
            break;
        case kTransferFromProvider:
            if (listen_ip != 0)
                return void(refuse("no provider in this mode", header, from));
            if (!sock_dispatcher::provider_sender_listed(from, IPPROTO_UDP, header))
                return void(refuse("not from a listed process", header, from));
            header.src_ip = header.reply_ip = from.sin_addr.s_addr;
            header.src_port = header.reply_port = from.sin_port;
            break;
        case kTransferOwnerFound:
            if (from.sin_addr.s_addr != pool_addr_.sin_addr.s_addr ||
                from.sin_port != pool_addr_.sin_port)
                return void(refuse("not the owner-lookup socket", header, from));
            break;
        default:
            return void(refuse("flag not sent in this mode", header, from));
    }
    header.process_name[sizeof(header.process_name) - 1] = '\0';
    std::memcpy(buffer, &header, sizeof(header));

    const std::uint64_t key = udp_flow_key(header.src_ip, header.src_port);
    auto lookup = lookups_.find(key);
    UdpSession* current = nullptr;
    if (auto pending = pending_add_.find(key); pending != pending_add_.end())
        current = &pending->second;
    else if (auto live = live_.find(key); live != live_.end())
        current = &live->second;
    if (current) {
        // A session serves the socket whose owner it was made for: after a
        // pause of the application and before a datagram to a new
        // destination the owner is asked again, and what comes meanwhile
        // waits behind that lookup; a steady flow is asked again at least
        // every kOwnerRecheckBusyMs without waiting for the answer.
        if (header.flag == kTransferOwnerFound && lookup != lookups_.end()) {
            const std::string found(header.process_name,
                                    strnlen(header.process_name, sizeof(header.process_name)));
            if (current->owned == !found.empty() && current->process_name == found) {
                std::deque<std::vector<std::uint8_t>> queued = std::move(lookup->second.queued);
                const bool sent = lookup->second.sent;
                lookups_.erase(lookup);
                const std::int64_t at = util::monotonic_ms();
                confirm_owner(*current, buffer, at);
                if (!sent)
                    forward(*current, buffer, length);
                for (std::vector<std::uint8_t>& d : queued) {
                    confirm_owner(*current, d.data(), at);
                    forward(*current, d.data(), d.size());
                }
                if (!queued.empty() && batching_)
                    flush_sends();  // the queued copies end here
                return;
            }
            LOG_INFO("udp local:%s is held by another socket now (process %s): its session ends",
                     endpoint(header.src_ip, header.src_port).c_str(),
                     util::log_text(found).c_str());
            end_session(key);
        } else if (header.flag != kTransferFromStack || !current->looked_up) {
            return forward(*current, buffer, length);
        } else if (const std::int64_t at = util::monotonic_ms(); lookup == lookups_.end()) {
            if (owner_still_known(*current, header, at))
                return forward(*current, buffer, length);
            if (steady(*current, header, at) && lookups_.size() < kMaxOwnerLookups) {
                Lookup& check = lookups_[key];
                check.started = at;
                check.sent = true;
                check.hold = false;
                start_owner_lookup(buffer, length);  // copies it before forward writes on it
                return forward(*current, buffer, length);
            }
        } else if (!lookup->second.hold) {
            if (steady(*current, header, at))
                return forward(*current, buffer, length);
            lookup->second.hold = true;  // a pause or a new destination: wait for the answer
        }
    }

    if (header.flag == kTransferFromStack) {
        // One owner lookup per new flow; what arrives meanwhile waits behind it.
        if (lookup != lookups_.end()) {
            if (lookup->second.queued.size() >= kMaxQueuedPerLookup) {
                LOG_ERROR("udp flow %s waits for its owner, %zu datagrams queued, datagram dropped",
                          endpoint(header.src_ip, header.src_port).c_str(),
                          lookup->second.queued.size());
                return;
            }
            lookup->second.queued.emplace_back(buffer, buffer + length);
            return;
        }
        if (lookups_.size() >= kMaxOwnerLookups) {
            const std::int64_t now = util::monotonic_ms();
            if (now - last_full_log_ >= kRefusalLogEveryMs) {
                last_full_log_ = now;
                LOG_ERROR("udp owner lookups full (%zu), datagram of %s dropped", lookups_.size(),
                          endpoint(header.src_ip, header.src_port).c_str());
            }
            return;
        }
        lookups_[key].started = util::monotonic_ms();
        start_owner_lookup(buffer, length);
        return;
    }

    std::deque<std::vector<std::uint8_t>> queued;
    bool sent = false;  // the answer's datagram went on the ended session
    if (lookup != lookups_.end()) {
        queued = std::move(lookup->second.queued);
        sent = lookup->second.sent;
        lookups_.erase(lookup);
    }
    UdpSession* session =
        create_session(header, key, buffer + kTransferHeaderSize, length - kTransferHeaderSize);
    if (!session) {
        if (!queued.empty())
            LOG_ERROR("udp flow %s has no session, %zu queued datagrams dropped",
                      endpoint(header.src_ip, header.src_port).c_str(), queued.size());
        return;
    }
    const std::int64_t at = util::monotonic_ms();
    confirm_owner(*session, buffer, at);
    if (!sent)
        forward(*session, buffer, length);
    for (std::vector<std::uint8_t>& d : queued) {
        confirm_owner(*session, d.data(), at);
        forward(*session, d.data(), d.size());
    }
    if (!queued.empty() && batching_)
        flush_sends();  // the queued copies end here
}

bool UdpDispatcher::owner_still_known(const UdpSession& s, const transfer_header& header,
                                      std::int64_t now) {
    return now - s.checked_at < kOwnerRecheckBusyMs && steady(s, header, now);
}

bool UdpDispatcher::steady(const UdpSession& s, const transfer_header& header, std::int64_t now) {
    if (now - s.last_request >= kOwnerRecheckMs)
        return false;
    const std::uint64_t to = udp_flow_key(header.dst_ip, header.dst_port);
    for (std::uint64_t d : s.destinations)
        if (d == to)
            return true;
    return false;
}

void UdpDispatcher::confirm_owner(UdpSession& s, const std::uint8_t* datagram, std::int64_t now) {
    transfer_header header;
    std::memcpy(&header, datagram, sizeof(header));
    s.checked_at = now;
    const std::uint64_t to = udp_flow_key(header.dst_ip, header.dst_port);
    for (std::uint64_t d : s.destinations)
        if (d == to)
            return;
    if (s.destinations.size() >= kSessionDestinations)
        s.destinations.erase(s.destinations.begin());
    s.destinations.push_back(to);
}

std::size_t UdpDispatcher::sessions_in_use() const {
    // Every pending removal is a live session still in the table.
    const std::size_t all = live_.size() + pending_add_.size();
    return all > pending_remove_.size() ? all - pending_remove_.size() : 0;
}

std::size_t UdpDispatcher::unowned_sessions() const {
    std::size_t n = 0;
    for (const auto& [key, s] : pending_add_)
        n += !s.owned ? 1 : 0;
    for (const auto& [key, s] : live_)
        n += !s.owned && s.socket >= 0 && !pending_add_.contains(key) ? 1 : 0;
    return n;
}

bool UdpDispatcher::end_least_used_unowned(std::size_t at_least) {
    std::uint64_t victim = 0;
    const UdpSession* oldest = nullptr;
    for (auto it = unowned_.begin(); it != unowned_.end();) {
        const UdpSession* s = nullptr;
        if (auto pending = pending_add_.find(*it); pending != pending_add_.end())
            s = &pending->second;
        else if (auto live = live_.find(*it); live != live_.end() && live->second.socket >= 0)
            s = &live->second;
        if (!s || s->owned) {
            it = unowned_.erase(it);  // ended, or the key serves its user's flow now
            continue;
        }
        if (!oldest || s->last_use < oldest->last_use) {
            oldest = s;
            victim = *it;
        }
        ++it;
    }
    if (!oldest || unowned_.size() < at_least)
        return false;
    ++evictions_;
    const std::int64_t now = util::monotonic_ms();
    if (evictions_ == 1 || now - last_eviction_log_ >= kRefusalLogEveryMs) {
        last_eviction_log_ = now;
        LOG_INFO(
            "udp session of local:%s ended to make room: %zu sessions not of this engine's user "
            "(%llu ended so)",
            endpoint(static_cast<std::uint32_t>(victim >> 16),
                     static_cast<std::uint16_t>(victim & 0xffff))
                .c_str(),
            unowned_.size(), static_cast<unsigned long long>(evictions_));
    }
    unowned_.erase(victim);
    end_session(victim);
    return true;
}

UdpSession* UdpDispatcher::create_session(const transfer_header& header, std::uint64_t key,
                                          const std::uint8_t* payload, std::size_t payload_length) {
    const std::string process_name(header.process_name,
                                   strnlen(header.process_name, sizeof(header.process_name)));
    // The owner lookup names only processes of the user the engine acts for;
    // a flow it could not name is nobody's to accelerate.
    const bool owned = header.flag != kTransferOwnerFound || !process_name.empty();
    // Sessions of other owners take no room from the acting user's: a few
    // of them at most, the least used ending for a new one, and the first to
    // go when the table is full.
    if (!owned && unowned_.size() >= kMaxUnownedUdpSessions)
        end_least_used_unowned(kMaxUnownedUdpSessions);
    if (sessions_in_use() >= kMaxUdpSessions && !end_least_used_unowned(1)) {
        const std::int64_t now = util::monotonic_ms();
        if (now - last_full_log_ >= kRefusalLogEveryMs) {
            last_full_log_ = now;
            LOG_ERROR("udp session table full (%zu sessions), datagram of %s dropped",
                      sessions_in_use(), endpoint(header.src_ip, header.src_port).c_str());
        }
        return nullptr;
    }
    const std::string shown = util::log_text(process_name);
    const std::string local = endpoint(header.src_ip, header.src_port);
    LOG_INFO("udp local:%s find process %s !", local.c_str(), shown.c_str());

    UdpSession s;
    s.src_ip = header.src_ip;
    s.src_port = header.src_port;
    s.reply_ip = header.reply_ip;
    s.reply_port = header.reply_port;
    s.process_name = process_name;
    s.looked_up = header.flag == kTransferOwnerFound;
    // In use from now, whether or not the datagram that made it goes on it
    // (a busy session's check sends its datagram before the answer).
    s.last_use = now();
    s.last_request = util::monotonic_ms();
    s.socket = open_session_socket();
    if (s.socket < 0)
        return nullptr;

    s.owned = owned;
    std::shared_ptr<const ProcessAccRule> rule;
    if (s.owned) {
        rule = process_acc_info_mgr::instance().find(process_name);
        if (!rule) {
            LOG_ERROR("no acceleration rules, process_name=%s", shown.c_str());
            close(s.socket);
            return nullptr;
        }
    }

    const std::string dst_text = util::inet_ntoa_string(header.dst_ip);
    const std::uint16_t dst_port = ntohs(header.dst_port);
    char name[256] = {};
    std::uint16_t qtype = 0;
    if (dns_question_name(payload, payload_length, name, &qtype) == 0 && name[0] != '\0' &&
        qtype == 1) {
        s.dns = true;
        s.domain = name;
        s.dst_ip = header.dst_ip;
        s.dst_port = header.dst_port;
        DnsServerAddr server;
        s.accelerate =
            rule && decide_domain_acc(*rule, header.dst_ip, dst_port, &s.line, &server, s.domain);
        if (s.accelerate) {
            if (server.ip != 0 && server.port != 0) {
                s.dns_server_ip = server.ip;
                s.dns_server_port = server.port;
                AccDomainSet::instance().add(s.domain);
            } else if (header.dst_ip != kGoogleDns && !is_private_destination(header.dst_ip)) {
                s.dns_server_ip = header.dst_ip;
                s.dns_server_port = dst_port;
                AccDomainSet::instance().add(s.domain);
            }
        }
        LOG_INFO(
            "DNS req %s local:%s:%hu des:%s:%hu req_type:%d process_name:%s acc:%d "
            "acc_dns_server_addr:%s:%hu",
            util::log_text(s.domain).c_str(), util::inet_ntoa_string(header.src_ip).c_str(),
            ntohs(header.src_port), dst_text.c_str(), dst_port, 1, shown.c_str(),
            s.accelerate ? 1 : 0, util::inet_ntoa_string(s.dns_server_ip).c_str(),
            s.dns_server_port);
    } else {
        s.accelerate = rule && decide_udp_acc(*rule, header.dst_ip, dst_port, &s.line);
        LOG_INFO("udp req acc:%d local:%s:%hu des:%s:%hu process_name:%s acc_line:%hu",
                 s.accelerate ? 1 : 0, util::inet_ntoa_string(header.src_ip).c_str(),
                 ntohs(header.src_port), dst_text.c_str(), dst_port, shown.c_str(),
                 s.accelerate ? s.line : static_cast<std::uint16_t>(0));
    }

    if (s.accelerate) {
        std::optional<LineServerState> server;
        if (rule->protocol)
            server = rule->protocol->get_line_server(s.line);
        if (!server) {
            LOG_ERROR("get_line_addr udp error, acc_line=%hu", s.line);
            close(s.socket);
            return nullptr;
        }
        s.line_server = *server;
        const std::string relay = endpoint(server->server_addr, server->udp_port);
        LOG_INFO("get %s line server addr:%s:%hu", shown.c_str(),
                 util::inet_ntoa_string(server->server_addr).c_str(), ntohs(server->udp_port));
        // Replies are taken from the line server's relay address alone.
        sockaddr_in to = make_addr(server->server_addr, server->udp_port);
        if (connect(s.socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
            LOG_ERROR("udp connect line server %s error, GetError()=%d", relay.c_str(),
                      last_error());
            close(s.socket);
            return nullptr;
        }
    }
    UdpSession& stored = pending_add_[key];
    stored = std::move(s);
    if (!stored.owned)
        unowned_.insert(key);
    return &stored;
}

void UdpDispatcher::forward(UdpSession& s, std::uint8_t* buffer, std::size_t length) {
    transfer_header header;
    std::memcpy(&header, buffer, sizeof(header));
    const std::uint64_t key = udp_flow_key(header.src_ip, header.src_port);
    if (s.logged_keys.insert(key).second) {
        LOG_INFO("udp req recode acc:%d local:%s:%hu des:%s:%hu process_name:%s acc_line:%hu",
                 s.accelerate ? 1 : 0, util::inet_ntoa_string(header.src_ip).c_str(),
                 ntohs(header.src_port), util::inet_ntoa_string(header.dst_ip).c_str(),
                 ntohs(header.dst_port), util::log_text(s.process_name).c_str(),
                 s.accelerate ? s.line : static_cast<std::uint16_t>(0));
    }
    s.last_use = now();
    s.last_request = util::monotonic_ms();
    if (s.accelerate) {
        std::uint8_t type = kRelayUdpDeliver;
        std::uint32_t ip = header.dst_ip;
        std::uint16_t port = header.dst_port;
        if (s.dns && s.dns_server_ip != 0) {
            ip = s.dns_server_ip;
            port = htons(s.dns_server_port);
        } else if (s.dns) {
            type = kRelayUdpDnsQuery;
        }
        write_relay_udp_header(buffer + kRelayUdpHeaderAt, type, ip, port, header.src_port);
        send_datagram(s.socket, buffer + kRelayUdpHeaderAt, length - kRelayUdpHeaderAt, nullptr);
        return;
    }
    sockaddr_in to = make_addr(header.dst_ip, header.dst_port);
    if (header.dst_ip == kGoogleDns) {
        to.sin_addr.s_addr = kGoogleDnsOther;
        s.sent_to_google_dns = true;
    } else if (header.dst_ip == kGoogleDnsOther) {
        s.sent_to_other_google_dns = true;
    }
    // Only the acting user's own direct flows route their destination past
    // the adapter: the host route serves every later flow to it.
    if (UnaccCallback unacc = sock_dispatcher::instance().unacc(); unacc && s.owned)
        unacc(to.sin_addr.s_addr);
    send_datagram(s.socket, buffer + kTransferHeaderSize, length - kTransferHeaderSize, &to);
}

void UdpDispatcher::receive_replies(UdpSession& s) {
    const std::size_t at = s.accelerate ? kRelayUdpHeaderAt : kTransferHeaderSize;
    if (!receive_)
        receive_ = std::make_unique<ReceiveBatch>();
    batching_ = true;
    for (int taken = 0; taken < kPerPass;) {
        const int n = receive_->receive(s.socket, at);
        if (n > 0)
            s.last_use = now_;
        for (int i = 0; i < n; ++i) {
            if (receive_->msgs[i].msg_len > 0)
                deliver_reply(s, receive_->slot(i), receive_->msgs[i].msg_len, receive_->from[i]);
        }
        flush_sends();
        taken += n;
        if (n < kReceiveSlots)
            break;
    }
    batching_ = false;
}

void UdpDispatcher::deliver_reply(UdpSession& s, std::uint8_t* buffer, std::size_t received,
                                  const sockaddr_in& from) {
    s.last_use = now();
    std::uint32_t src_ip = from.sin_addr.s_addr;
    std::uint16_t src_port = from.sin_port;
    std::size_t payload_length = received;
    if (s.accelerate) {
        if (received <= kRelayUdpHeaderSize)
            return;
        payload_length = received - kRelayUdpHeaderSize;
        if (s.dns) {
            // The application sees the answer come from the server it asked.
            src_ip = s.dst_ip;
            src_port = s.dst_port;
        } else {
            std::memcpy(&src_ip, buffer + kRelayUdpHeaderAt + 1, 4);
            std::memcpy(&src_port, buffer + kRelayUdpHeaderAt + 5, 2);
        }
    } else {
        if (received == 0)
            return;
        // The query to 8.8.8.8 went to 8.8.4.4: its answer is shown from the
        // address the application used (a connected resolver drops others).
        if (src_ip == kGoogleDnsOther && s.sent_to_google_dns && !s.sent_to_other_google_dns)
            src_ip = kGoogleDns;
    }
    const std::uint8_t* payload = buffer + kTransferHeaderSize;
    if (s.dns) {
        char name[256] = {};
        std::uint16_t qtype = 0;
        int count = 0;
        char answers[kDnsAnswerSlots][kDnsAnswerSlotSize] = {};
        const std::string domain = util::log_text(s.domain);
        if (dns_answer_addresses(payload, payload_length, name, &qtype, &count, answers) != 0) {
            if (s.accelerate)
                LOG_ERROR("DNS resp parse error. resp %s  acc:%d", domain.c_str(), 1);
            else
                LOG_ERROR("DNS resp parse error. resp %s  acc:0", domain.c_str());
        } else {
            const std::string joined = join_dns_answers(count, answers);
            const std::string qname = util::log_text(name);
            const std::string server = util::inet_ntoa_string(from.sin_addr);
            if (s.accelerate)
                LOG_INFO(
                    "DNS resp %s domain_ip:%s req_type:%d req_domain:%s srvip:%s srcport:%hu "
                    "acc:%d",
                    qname.c_str(), joined.c_str(), static_cast<int>(qtype), domain.c_str(),
                    server.c_str(), ntohs(from.sin_port), 1);
            else
                LOG_INFO(
                    "DNS resp %s domain_ip:%s req_type:%d req_domain:%s srvip:%s srcport:%hu "
                    "acc:0",
                    qname.c_str(), joined.c_str(), static_cast<int>(qtype), domain.c_str(),
                    server.c_str(), ntohs(from.sin_port));
            if (s.owned)
                DomainResolveResultMgr::instance().add(count, answers, name);
        }
    }
    // The buffer is a reused receive slot: in front of the reply it still
    // holds what an earlier datagram (another flow's header and name) left
    // there. The reply's header is made whole here.
    transfer_header header{};
    header.src_ip = src_ip;
    header.src_port = src_port;
    header.dst_ip = s.src_ip;
    header.dst_port = s.src_port;
    std::memcpy(buffer, &header, sizeof(header));
    sockaddr_in to = make_addr(s.reply_ip, s.reply_port);
    send_datagram(listener_, buffer, kTransferHeaderSize + payload_length, &to);
}

bool start_udp_dispatcher_thread(int listen_socket, std::uint16_t generation) {
    auto* path = new UdpDispatcher(listen_socket, generation);
    try {
        std::thread([path] {
            if (path->open())
                path->run();
            delete path;
        }).detach();
    } catch (const std::exception&) {
        path->release_listener();  // the caller closes it
        delete path;
        return false;
    }
    return true;
}
