// The dispatcher's set-up and its TCP path.
#include "engine/net_sock/sock_dispatcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "engine/net_sock/acc_domain_set.h"
#include "engine/net_sock/addrprocessmgr.h"
#include "engine/net_sock/dispatcher_listeners.h"
#include "engine/net_sock/domain_resolve_result_mgr.h"
#include "engine/net_sock/flow_threads.h"
#include "engine/net_sock/icmp_dispatcher.h"
#include "engine/net_sock/name_sniff.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/relay_tcp.h"
#include "engine/net_sock/udp_dispatcher.h"
#include "platform/owner_lookup.h"
#include "platform/thread_start.h"
#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

namespace {

constexpr std::size_t kFlowBuffer = 10000;
// What a flow copies with once its first data is in, until a read fills it:
// most flows of a game carry small messages, and a thousand of them open
// would otherwise keep a thousand large buffers resident. A read that fills
// it moves the flow to kFlowBuffer for good.
constexpr std::size_t kSmallFlowBuffer = 2048;
constexpr int kPollMs = 50;
// A decided flow's wait when the generation's wake is at hand: only a bound,
// the wake ends the wait at once when the session ends.
constexpr int kDecidedPollMs = 10000;
// The kernel buffer a flow's bytes move through once it carries bulk
// unscrambled (see FlowPipe); asked for, best effort.
constexpr int kFlowPipeBytes = 256 * 1024;
// The stack port opens one loopback connection per new flow: a program's
// burst of a thousand connections comes at once, and a connection the queue
// cannot take waits for the kernel's SYN retransmission (1 s, then 3 s).
// Capped by net.core.somaxconn (4096 by default).
constexpr int kListenBacklog = 4096;
constexpr int kAcceptsPerWake = 256;
constexpr std::uint16_t kDownloadLineStart = 50000;
constexpr int kAcceptRetryPauseMs = 100;
// Flow threads kept started and waiting: applications open their flows one
// after another, and a few cover a burst while replacements start.
constexpr std::size_t kSpareFlowThreads = 4;

std::atomic<UdpPathStart> g_udp_path{start_udp_dispatcher_thread};
std::atomic<IcmpPathStart> g_icmp_path{start_icmp_dispatcher_thread};
std::atomic<DomainsForAddress> g_domains_for_address{DomainResolveResultMgr::domains_for};
std::atomic<ProviderCheck> g_provider_check{nullptr};

std::uint32_t last_error() {
    return plat::set_last_error_from_errno();
}

std::uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// A flow's bytes moved by the kernel from one of its sockets to the other
// through a pipe (splice), without a copy through the flow's buffer: for
// the bytes that are passed on unchanged. Made when a flow first fills its
// buffer, so that the many small flows keep no pipe.
class FlowPipe {
public:
    FlowPipe() = default;
    FlowPipe(const FlowPipe&) = delete;
    FlowPipe& operator=(const FlowPipe&) = delete;
    ~FlowPipe() {
        if (read_ >= 0) {
            close(read_);
            close(write_);
        }
    }

    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read_ = fds[0];
        write_ = fds[1];
        fcntl(write_, F_SETPIPE_SZ, kFlowPipeBytes);  // the default 64 KiB when refused
        return true;
    }
    bool is_open() const { return read_ >= 0; }

    // Takes what one read from `from` would: the count (0 when it had
    // nothing after all), -1 at its end of stream or on an error.
    ssize_t take(int from) {
        const ssize_t in = splice(from, nullptr, write_, nullptr, kFlowPipeBytes,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return in > 0 ? in : -1;
    }

    // Writes the n bytes taken to `to`, blocking as a send would; false on
    // an error of `to`.
    bool give(int to, std::size_t n) {
        while (n > 0) {
            const ssize_t out = splice(read_, nullptr, to, nullptr, n, SPLICE_F_MOVE);
            if (out < 0 && errno == EINTR)
                continue;
            if (out <= 0)
                return false;
            n -= static_cast<std::size_t>(out);
        }
        return true;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

std::uint32_t parse_ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Sends every byte (a blocking socket sends all unless the connection fails).
bool send_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bound address of fd, the unspecified address published as local_ip.
bool bound_address(int fd, sockaddr_in& out) {
    socklen_t len = sizeof(out);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

bool transient_accept_error(int err) {
    return err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
           err == ENOMEM || err == EINTR || err == EAGAIN || err == EPROTO || err == EPERM;
}

}  // namespace

struct sock_dispatcher::ListenStart {
    int listener = -1;
    std::uint16_t generation = 0;
    sock_dispatcher* dispatcher = nullptr;
};

struct sock_dispatcher::FlowStart {
    int accepted = -1;
    std::uint16_t generation = 0;
    sock_dispatcher* dispatcher = nullptr;
    std::uint32_t peer_ip = 0;    // network order
    std::uint16_t peer_port = 0;  // network order
    sockaddr_in listener{};       // the listener's bound address
    transfer_header header{};     // read whole by the listener's thread
    // The flow's own socket, when the listener found it by both ends.
    bool socket_known = false;
    plat::SocketIdentity socket{};
};

sock_dispatcher& sock_dispatcher::instance() {
    static sock_dispatcher* d = new sock_dispatcher();  // lives as long as the process
    return *d;
}

void sock_dispatcher::set_udp_path(UdpPathStart start) {
    g_udp_path.store(start);
}

namespace {

// The provider check's verdicts by sending socket (protocol, address, port).
struct ProviderVerdict {
    std::string name;
    bool listed = false;
    std::int64_t until = 0;  // monotonic ms
};
std::mutex g_verdicts_mutex;
std::map<std::tuple<int, std::uint32_t, std::uint16_t>, ProviderVerdict>
    g_verdicts;  // guarded by g_verdicts_mutex

}  // namespace

void sock_dispatcher::set_provider_check(ProviderCheck check) {
    std::lock_guard<std::mutex> lock(g_verdicts_mutex);
    g_provider_check.store(check);
    g_verdicts.clear();
}

ProviderCheck sock_dispatcher::provider_check() {
    return g_provider_check.load();
}

bool sock_dispatcher::provider_sender_listed(const sockaddr_in& from, int protocol,
                                             transfer_header& header) {
    header.process_name[sizeof(header.process_name) - 1] = '\0';
    const auto key = std::make_tuple(protocol, from.sin_addr.s_addr, from.sin_port);
    const std::int64_t now = util::monotonic_ms();
    ProviderCheck check = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_verdicts_mutex);
        check = g_provider_check.load();
        if (!check)
            return false;
        auto it = g_verdicts.find(key);
        if (it != g_verdicts.end() && it->second.until > now &&
            it->second.name == header.process_name)
            return it->second.listed;
    }
    const bool listed = check(from.sin_addr.s_addr, from.sin_port, protocol, header.process_name);
    std::lock_guard<std::mutex> lock(g_verdicts_mutex);
    if (g_provider_check.load() != check)
        return listed;  // a new check came meanwhile: keep nothing of the old one
    if (g_verdicts.size() >= kMaxProviderVerdicts) {
        for (auto it = g_verdicts.begin(); it != g_verdicts.end();)
            it = it->second.until <= now ? g_verdicts.erase(it) : std::next(it);
        if (g_verdicts.size() >= kMaxProviderVerdicts)
            g_verdicts.clear();
    }
    g_verdicts[key] = ProviderVerdict{header.process_name, listed, now + kProviderVerdictMs};
    return listed;
}

void sock_dispatcher::set_icmp_path(IcmpPathStart start) {
    g_icmp_path.store(start);
}

void sock_dispatcher::set_domains_for_address(DomainsForAddress lookup) {
    g_domains_for_address.store(lookup);
}

int sock_dispatcher::iInit(std::uint32_t listen_ip, std::uint32_t local_ip, std::int64_t acc_limit,
                           std::int64_t download_limit, UnaccCallback unacc,
                           unsigned adapter_index) {
    LOG_INFO("sock_dispatcher init");
    raise_generation();
    AddrProcessMgr::instance().set_adapter_index(adapter_index);
    unacc_.store(unacc);
    local_ip_.store(local_ip);
    listen_ip_.store(listen_ip);
    limiters_[0].reset(static_cast<double>(acc_limit));
    limiters_[1].reset(static_cast<double>(acc_limit));
    limiters_[2].reset(static_cast<double>(download_limit));
    limiters_[3].reset(static_cast<double>(download_limit));
    int result = init_tcp_thread();
    if (result == 0)
        result = init_udp_thread();
    if (result == 0)
        result = init_icmp_thread();
    LOG_INFO("sock_dispatcher init end");
    return result;
}

namespace {

// The common listener pattern: a socket bound to listen_ip:0 whose bound
// address is logged and published (the unspecified address as local_ip).
struct BoundSocket {
    int fd = -1;
    sockaddr_in bound{};
    ListenerAddress published;
};

bool make_listener(int type, std::uint32_t listen_ip, std::uint32_t local_ip, const char* name,
                   BoundSocket& out) {
    out.fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (out.fd < 0) {
        LOG_ERROR("create %s error, GetError()=%d", name, static_cast<int>(last_error()));
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = listen_ip;
    if (bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        LOG_ERROR("%s bind error, GetError()=%d", name, static_cast<int>(last_error()));
        close(out.fd);
        out.fd = -1;
        return false;
    }
    if (!bound_address(out.fd, out.bound)) {
        LOG_ERROR("get %s bind addr error, error=%d", name, static_cast<int>(last_error()));
        close(out.fd);
        out.fd = -1;
        return false;
    }
    LOG_INFO("get bind addr %s:%hu", util::inet_ntoa_string(out.bound.sin_addr).c_str(),
             ntohs(out.bound.sin_port));
    out.published.ip = out.bound.sin_addr.s_addr == 0 ? local_ip : out.bound.sin_addr.s_addr;
    out.published.port = out.bound.sin_port;
    return true;
}

}  // namespace

sock_dispatcher::GenerationWake::GenerationWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

sock_dispatcher::GenerationWake::~GenerationWake() {
    if (fd_ >= 0)
        close(fd_);
}

void sock_dispatcher::GenerationWake::signal() {
    const std::uint64_t one = 1;
    if (fd_ >= 0)
        (void)!write(fd_, &one, sizeof(one));  // stays readable: never read
}

std::shared_ptr<sock_dispatcher::GenerationWake> sock_dispatcher::generation_wake() {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (!wake_)
        wake_ = std::make_shared<GenerationWake>();
    return wake_;
}

// The new generation first, then the old wake: a thread that takes the new
// wake already sees its own generation gone.
void sock_dispatcher::raise_generation() {
    std::shared_ptr<GenerationWake> old;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        generation_.fetch_add(1);
        old = std::move(wake_);
        wake_ = std::make_shared<GenerationWake>();
    }
    if (old)
        old->signal();
}

int sock_dispatcher::init_tcp_thread() {
    BoundSocket s;
    if (!make_listener(SOCK_STREAM, listen_ip_.load(), local_ip_.load(), "tcp_listen_socket", s))
        return -1;
    if (listen(s.fd, kListenBacklog) != 0) {
        LOG_ERROR("tcp_listen_socket bind error, GetError()=%d", static_cast<int>(last_error()));
        close(s.fd);
        return -1;
    }
    util::set_non_blocking(s.fd);  // the listen thread takes until none waits
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        DispatcherListeners all = dispatcher_listeners();
        all.tcp = s.published;
        publish_dispatcher_listeners(all);
    }
    LOG_INFO("get tcp_listen_socket bind addr:%s:%hu",
             util::inet_ntoa_string(s.published.ip).c_str(), ntohs(s.published.port));
    auto* start = new ListenStart{s.fd, generation_.load(), this};
    try {
        std::thread(tcp_listen_thread, start).detach();
    } catch (const std::exception&) {
        LOG_ERROR("Create tcp_listen_thread error, error()=%d", static_cast<int>(last_error()));
        delete start;
        close(s.fd);
        return -1;
    }
    return 0;
}

int sock_dispatcher::init_udp_thread() {
    BoundSocket s;
    if (!make_listener(SOCK_DGRAM, listen_ip_.load(), local_ip_.load(), "udp_listen_socket", s))
        return -1;
    util::set_non_blocking(s.fd);
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        DispatcherListeners all = dispatcher_listeners();
        all.udp = s.published;
        publish_dispatcher_listeners(all);
    }
    LOG_INFO("get udp_listen_socket bind addr:%s:%hu",
             util::inet_ntoa_string(s.published.ip).c_str(), ntohs(s.published.port));
    UdpPathStart path = g_udp_path.load();
    if (!path) {
        // The UDP path is not part of this build: the listener stays bound
        // (the stack port needs its address) and nothing reads it.
        LOG_WARN("udp dispatcher path not available, udp flows are not relayed");
        return 0;
    }
    if (!path(s.fd, generation_.load())) {
        LOG_ERROR("Create udp_dispatcher_thread error, error()=%d",
                  static_cast<int>(plat::get_last_error()));
        close(s.fd);
        return -1;
    }
    return 0;
}

int sock_dispatcher::init_icmp_thread() {
    BoundSocket s;
    if (!make_listener(SOCK_DGRAM, listen_ip_.load(), local_ip_.load(), "icmp_listen_socket", s))
        return -1;
    int acc_server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (acc_server < 0) {
        LOG_ERROR("create acc_server_s error, GetError()=%d", static_cast<int>(last_error()));
        close(s.fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = local_ip_.load();
    if (bind(acc_server, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        LOG_ERROR("acc_server_s bind error, GetError()=%d", static_cast<int>(last_error()));
        close(acc_server);
        close(s.fd);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        DispatcherListeners all = dispatcher_listeners();
        all.icmp = s.published;
        publish_dispatcher_listeners(all);
    }
    LOG_INFO("get icmp_listen_socket bind addr:%s:%hu",
             util::inet_ntoa_string(s.published.ip).c_str(), ntohs(s.published.port));
    IcmpPathStart path = g_icmp_path.load();
    if (!path) {
        LOG_WARN("icmp dispatcher path not available, icmp flows are not relayed");
        return 0;
    }
    if (!path(s.fd, acc_server, generation_.load())) {
        LOG_ERROR("Create icmp_dispatcher_thread error, error()=%d",
                  static_cast<int>(plat::get_last_error()));
        close(acc_server);
        close(s.fd);
        return -1;
    }
    return 0;
}

namespace {

// A connection accepted and waiting for its transfer header, read here
// without a thread of its own.
struct HeaderWait {
    int fd = -1;
    uid_t uid = 0;
    sockaddr_in peer{};
    std::int64_t deadline = 0;
    transfer_header header{};
    std::size_t bytes = 0;
};

}  // namespace

void sock_dispatcher::tcp_listen_thread(ListenStart* raw) {
    std::unique_ptr<ListenStart> start(raw);
    sock_dispatcher& d = *start->dispatcher;
    sockaddr_in listener{};
    bound_address(start->listener, listener);
    // Connections wait for their header here, on this one thread; a user
    // has at most kMaxHeaderWaitsPerUser of them waiting at a time.
    std::vector<HeaderWait> waiting;
    std::map<uid_t, std::size_t> waiting_of;
    // Threads for the flows, started here (in this thread's namespace) and
    // kept waiting: a flow starts on one at once.
    const std::shared_ptr<FlowThreads> flow_threads =
        FlowThreads::make(kSpareFlowThreads, plat::flow_thread_stack_bytes());
    // Flows running now whose socket is not the acting user's.
    const auto others_running = std::make_shared<std::atomic<std::size_t>>(0);
    std::int64_t others_logged = 0;
    std::uint64_t others_closed = 0;
    // Ends the wait of entry i: its connection closed, or handed to a flow
    // thread.
    auto forget = [&](std::size_t i, bool close_it) {
        if (close_it)
            close(waiting[i].fd);
        if (--waiting_of[waiting[i].uid] == 0)
            waiting_of.erase(waiting[i].uid);
        waiting[i] = waiting.back();
        waiting.pop_back();
    };
    auto drop = [&](std::size_t i) { forget(i, true); };
    auto hand_over = [&](std::size_t i) {
        HeaderWait& w = waiting[i];
        // Adapter modes: whose socket the flow is, by one exact look-up of
        // both its ends. Flows of other owners go direct, each on a thread of
        // its own for up to a connect's time-out: they are bounded here, so
        // that another user's storm of connects costs a fixed number of
        // threads and descriptors and the acting user's flows never wait.
        plat::SocketIdentity socket{};
        bool socket_known = false;
        bool other_owner = false;
        if (d.listen_ip() != 0 && w.header.flag == kTransferFromStack) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            src.sin_addr.s_addr = w.header.src_ip;
            src.sin_port = w.header.src_port;
            sockaddr_in dst = src;
            dst.sin_addr.s_addr = w.header.dst_ip;
            dst.sin_port = w.header.dst_port;
            socket_known =
                AddrProcessMgr::instance().flow_socket(IPPROTO_TCP, src, dst, &socket) == 1;
            other_owner = !socket_known || socket.uid != AddrProcessMgr::instance().acting_uid();
            if (other_owner && others_running->load() >= kMaxOtherOwnersFlows) {
                ++others_closed;
                const std::int64_t at = util::monotonic_ms();
                if (others_closed == 1 || at - others_logged >= 1000) {
                    others_logged = at;
                    LOG_ERROR(
                        "tcp flow local:%s is not of this engine's user %u: %zu such flows run, "
                        "closed (%llu closed so)",
                        util::ip_port_to_text(w.header.src_ip, ntohs(w.header.src_port)).c_str(),
                        static_cast<unsigned>(AddrProcessMgr::instance().acting_uid()),
                        others_running->load(), static_cast<unsigned long long>(others_closed));
                }
                drop(i);
                return;
            }
        }
        fcntl(w.fd, F_SETFL, fcntl(w.fd, F_GETFL) & ~O_NONBLOCK);
        auto* flow = new FlowStart{
            w.fd,     start->generation, &d,    w.peer.sin_addr.s_addr, w.peer.sin_port, listener,
            w.header, socket_known,      socket};
        if (other_owner)
            others_running->fetch_add(1);
        std::function<void()> job = [flow] { tcp_dispatcher_thread(flow); };
        if (other_owner)
            job = [flow, others_running] {
                tcp_dispatcher_thread(flow);
                others_running->fetch_sub(1);
            };
        if (flow_threads->run(std::move(job))) {
            forget(i, false);
        } else {
            if (other_owner)
                others_running->fetch_sub(1);
            LOG_ERROR("new accepte come new thread error");
            delete flow;
            drop(i);
        }
    };
    std::int64_t bound_logged = 0;
    for (;;) {
        std::vector<util::PollEntry> entries;
        entries.reserve(waiting.size() + 1);
        entries.push_back({start->listener, util::kPollIn | util::kPollErrors, 0});
        for (const HeaderWait& w : waiting)
            entries.push_back({w.fd, util::kPollIn | util::kPollErrors, 0});
        int ready = util::poll_sockets(entries.data(), entries.size(), kPollMs);
        if (d.generation() != start->generation)
            break;
        if (ready < 0) {
            LOG_ERROR("poll ret < 0 error : %d", static_cast<int>(plat::get_last_error()));
            break;
        }
        // Headers first (from the back: a finished wait is replaced by the last).
        const std::int64_t now = util::monotonic_ms();
        for (std::size_t i = waiting.size(); i-- > 0;) {
            const short revents = entries[i + 1].revents;
            HeaderWait& w = waiting[i];
            if (revents & (util::kPollIn | util::kPollErrors)) {
                auto* at = reinterpret_cast<std::uint8_t*>(&w.header) + w.bytes;
                ssize_t n = recv(w.fd, at, kTransferHeaderSize - w.bytes, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop(i);
                    continue;
                }
                if (n > 0)
                    w.bytes += static_cast<std::size_t>(n);
                if (w.bytes == kTransferHeaderSize) {
                    hand_over(i);
                    continue;
                }
            }
            if (now >= w.deadline) {
                LOG_ERROR("transfer header not whole within %d ms, %zu bytes", kHeaderWaitMs,
                          w.bytes);
                drop(i);
            }
        }
        if (ready == 0 || entries[0].revents == 0)
            continue;
        if (entries[0].revents & util::kPollErrors) {
            LOG_ERROR("TCP listen socket error");
            break;
        }
        // Every connection waiting is taken at each wake-up (up to a bound,
        // so the headers are read between): a burst of new flows must not
        // wait in the queue behind one poll pass each.
        for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof(peer);
            int fd = accept4(start->listener, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    break;  // every waiting connection taken
                LOG_ERROR("accept error=%u  recv_addr_len=%u", plat::set_last_error_from_errno(),
                          static_cast<unsigned>(peer_len));
                if (transient_accept_error(err)) {
                    // Out of descriptors or a connection gone before accept: the
                    // listener is sound, later flows must still be served.
                    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                std::_Exit(-1);
            }
            const std::uint32_t listen_ip = d.listen_ip();
            if (listen_ip == 0 && peer.sin_addr.s_addr != loopback() &&
                peer.sin_addr.s_addr != d.local_ip()) {
                close(fd);  // provider mode: only this machine's processes
                continue;
            }
            // The peer's socket: its user, and in the adapter modes whether it is
            // one of the stack port's own relay sockets. Only the stack port may
            // hand the dispatcher a flow there; any other local process could
            // name any destination and have the engine connect there from the
            // physical address.
            sockaddr_in here{};
            bound_address(fd, here);
            plat::SocketIdentity peer_socket;
            const bool found = plat::exact_socket(IPPROTO_TCP, peer, here, &peer_socket) == 1;
            // The stack port's own note answers at once; the descriptor table
            // (thousands of entries with many flows open) is read only without it.
            if (listen_ip != 0 &&
                (!found || !(is_stack_relay_socket(peer_socket.inode) ||
                             plat::process_holds_socket(getpid(), peer_socket.inode)))) {
                LOG_ERROR("tcp connection from %s is not the stack port's, closed",
                          util::sockaddr_to_text(peer).c_str());
                close(fd);
                continue;
            }
            if (!found) {
                close(fd);  // gone already, or not a socket of this machine
                continue;
            }
            std::size_t& of_user = waiting_of[peer_socket.uid];
            if (of_user >= kMaxHeaderWaitsPerUser || waiting.size() >= kMaxHeaderWaits) {
                // At most one line a second, however many come.
                const std::int64_t at = util::monotonic_ms();
                if (bound_logged == 0 || at - bound_logged >= 1000) {
                    bound_logged = at;
                    LOG_ERROR(
                        "tcp connection from %s closed: %zu connections of user %u (%zu in all) "
                        "wait for their header",
                        util::sockaddr_to_text(peer).c_str(), of_user,
                        static_cast<unsigned>(peer_socket.uid), waiting.size());
                }
                if (of_user == 0)
                    waiting_of.erase(peer_socket.uid);
                close(fd);
                continue;
            }
            ++of_user;
            HeaderWait w;
            w.fd = fd;
            w.uid = peer_socket.uid;
            w.peer = peer;
            w.deadline = util::monotonic_ms() + kHeaderWaitMs;
            // The stack port writes the header as soon as it is connected:
            // mostly it is here already, and the flow starts without a pass.
            const ssize_t n = recv(fd, &w.header, kTransferHeaderSize, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (--of_user == 0)
                    waiting_of.erase(peer_socket.uid);
                close(fd);
                continue;
            }
            if (n > 0)
                w.bytes = static_cast<std::size_t>(n);
            waiting.push_back(w);
            if (w.bytes == kTransferHeaderSize)
                hand_over(waiting.size() - 1);
        }
    }
    for (const HeaderWait& w : waiting)
        close(w.fd);
    close(start->listener);
    flow_threads->close();
}

std::uint8_t choose_encrypt_type(std::uint16_t dst_port, bool name_sniffed,
                                 const std::vector<PortEncryptEntry>& list) {
    if (dst_port == 80 || dst_port == 443 || dst_port == 8080 || dst_port == 8443 || name_sniffed)
        return kEncryptAll;
    for (const PortEncryptEntry& e : list) {
        if (e.port == dst_port || e.port == 0)
            return e.encrypt_type;
    }
    return kEncryptNone;
}

int sock_dispatcher::send_first_tcp_data(int* remote, bool* accelerate, std::uint16_t* line,
                                         std::uint8_t* encrypt, const transfer_header& header,
                                         char name[256], std::uint32_t bind_ip,
                                         const std::uint8_t* first_data, std::size_t first_length,
                                         const plat::SocketIdentity* known_socket) {
    *accelerate = false;
    *remote = -1;
    *encrypt = kEncryptNone;
    std::string process_name;
    std::uint32_t pid = 0;
    // A captured flow whose socket is not of the user this engine acts for
    // (another user's, or one whose owner is unknown) is never accelerated
    // and never meets a rule, the default one included: it goes direct.
    bool owned = true;
    if (header.flag == kTransferFromProvider) {
        process_name.assign(header.process_name,
                            strnlen(header.process_name, sizeof(header.process_name)));
    } else {
        const AddrProcessMgr::FlowOwner owner = AddrProcessMgr::instance().get_flow_owner(
            header.src_ip, header.src_port, header.dst_ip, header.dst_port, IPPROTO_TCP,
            &process_name, &pid, known_socket);
        if (owner == AddrProcessMgr::FlowOwner::kNotFound)
            LOG_ERROR("get_process_info error local_ip=%s local_port=%hu pid:%lu process_name:%s",
                      util::inet_ntoa_string(header.src_ip).c_str(), ntohs(header.src_port),
                      static_cast<unsigned long>(pid), util::log_text(process_name).c_str());
        if (owner != AddrProcessMgr::FlowOwner::kActingUser) {
            owned = false;
            process_name.clear();
        }
    }
    const std::string shown_process = util::log_text(process_name);
    const std::string dst_text = util::inet_ntoa_string(header.dst_ip);
    const std::uint16_t dst_port = ntohs(header.dst_port);
    const bool name_is_ipv4 = util::is_ipv4_text(name);
    LOG_INFO("%s get domain:%s, is_ipv4=%d, des_ip=%s desport=%u", shown_process.c_str(),
             util::log_text(name).c_str(), name_is_ipv4 ? 1 : 0, dst_text.c_str(), dst_port);
    if (name_is_ipv4)
        std::memset(name, 0, 256);
    const std::string sniffed = name;

    std::shared_ptr<const ProcessAccRule> rule;
    if (owned) {
        rule = process_acc_info_mgr::instance().find(process_name);
        if (!rule) {
            LOG_ERROR("no acceleration rules, process_name=%s", shown_process.c_str());
            return -1;
        }
    }

    std::string domain = sniffed;
    if (rule && domain.empty() && rule->tcp_use_dns_result_get_domain) {
        if (DomainsForAddress lookup = g_domains_for_address.load()) {
            std::vector<std::string> domains = lookup(header.dst_ip);
            if (domains.size() == 1) {
                domain = domains[0];
                LOG_INFO(
                    "%s des_ip=%s desport=%u not get domain, but DomainResolveResultMgr "
                    "return domain:%s",
                    shown_process.c_str(), dst_text.c_str(), dst_port,
                    util::log_text(domain).c_str());
            } else if (domains.size() > 1) {
                std::string all;
                for (const std::string& d : domains)
                    all += d + "&";
                LOG_ERROR(
                    "%s des_ip=%s desport=%u not get domain, but DomainResolveResultMgr "
                    "return too many domain:%s",
                    shown_process.c_str(), dst_text.c_str(), dst_port, util::log_text(all).c_str());
            }
        }
    }

    *accelerate = rule && decide_tcp_flow(*rule, header.dst_ip, dst_port, domain, line);
    LOG_INFO("process_name:%s tcp des:%s:%hu domain:%s  acc=%d acc_line=%hu", shown_process.c_str(),
             dst_text.c_str(), dst_port, util::log_text(domain).c_str(), *accelerate ? 1 : 0,
             *accelerate ? *line : static_cast<std::uint16_t>(0));

    *remote = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*remote < 0) {
        LOG_ERROR("create tcp dispatcher server error, GetError()=%d, process_name=%s",
                  static_cast<int>(last_error()), shown_process.c_str());
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bind_ip;
    if (bind(*remote, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        LOG_ERROR("tcp dispatcher bind addr %s:%hu error, GetError()=%d process_name=%s",
                  util::inet_ntoa_string(bind_ip).c_str(), static_cast<std::uint16_t>(0),
                  static_cast<int>(last_error()), shown_process.c_str());
        return -1;
    }

    std::uint8_t scramble_key = 0;
    if (*accelerate) {
        std::optional<LineServerState> server;
        if (rule->protocol)
            server = rule->protocol->get_line_server(*line);
        if (!server) {
            LOG_ERROR("get_line_addr error, acc_line=%hu process_name=%s", *line,
                      shown_process.c_str());
            return -1;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = server->server_addr;
        to.sin_port = server->tcp_port;
        if (!util::connect_within(*remote, to, kConnectWaitMs)) {
            LOG_ERROR("tcp dispatcher server connect %s:%hu error, GetError()=%d process_name=%s",
                      util::inet_ntoa_string(to.sin_addr).c_str(), ntohs(to.sin_port),
                      static_cast<int>(last_error()), shown_process.c_str());
            return -1;
        }
        *encrypt = choose_encrypt_type(dst_port, !sniffed.empty(), rule->tcp_port_encrypt_type);
        if (*encrypt != kEncryptNone) {
            std::optional<std::uint8_t> key = relay_scramble_byte();
            if (!key) {
                LOG_ERROR("relay_scramble_byte is not set, encrypt_type=%u process_name=%s",
                          static_cast<unsigned>(*encrypt), shown_process.c_str());
                return -1;
            }
            scramble_key = *key;
        }
        std::vector<std::uint8_t> relay =
            build_relay_tcp_header(header.dst_ip, dst_port, *encrypt, rule->relay_tag());
        if (!send_all(*remote, relay.data(), relay.size())) {
            LOG_ERROR(
                "tcp dispatcher send protocol error %s:%hu error, GetError()=%d "
                "process_name=%s",
                util::inet_ntoa_string(to.sin_addr).c_str(), ntohs(to.sin_port),
                static_cast<int>(last_error()), shown_process.c_str());
            return -1;
        }
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = header.dst_ip;
        to.sin_port = header.dst_port;
        // A flow of nobody's rules goes where its application sent it.
        if (rule && !sniffed.empty() &&
            (rule->str_process_name == "other" || !AccDomainSet::instance().contains(sniffed))) {
            std::vector<std::string> found = domain_resovle(bind_ip, sniffed);
            if (!found.empty())
                to.sin_addr.s_addr = parse_ipv4(found[0].c_str());
        }
        LOG_INFO("process_name:%s domain:%s not acc connect des:%s", shown_process.c_str(),
                 util::log_text(sniffed).c_str(), util::sockaddr_to_text(to).c_str());
        static const std::uint32_t kGoogleDns = parse_ipv4("8.8.8.8");
        static const std::uint32_t kGoogleDnsOther = parse_ipv4("8.8.4.4");
        if (to.sin_addr.s_addr == kGoogleDns)
            to.sin_addr.s_addr = kGoogleDnsOther;
        // Only the acting user's own direct flows route their destination
        // past the adapter: the host route serves every later flow to it.
        if (UnaccCallback unacc = unacc_.load(); unacc && owned)
            unacc(to.sin_addr.s_addr);
        if (!util::connect_within(*remote, to, kConnectWaitMs)) {
            LOG_ERROR("tcp dispatcher server connect %s:%hu error, GetError()=%d process_name=%s",
                      util::inet_ntoa_string(to.sin_addr).c_str(), ntohs(to.sin_port),
                      static_cast<int>(last_error()), shown_process.c_str());
            return -1;
        }
    }

    if (first_length > 0) {
        std::vector<std::uint8_t> copy(first_data, first_data + first_length);
        if (*encrypt == kEncryptFirstByte) {
            copy[0] ^= scramble_key;
            *encrypt = kEncryptNone;
        } else if (*encrypt == kEncryptAll) {
            scramble(copy.data(), copy.size(), scramble_key);
        }
        if (!send_all(*remote, copy.data(), copy.size())) {
            LOG_ERROR("tcp send data error, GetError()=%d", static_cast<int>(last_error()));
            return -1;
        }
    }
    return 0;
}

void sock_dispatcher::tcp_dispatcher_thread(FlowStart* raw) {
    pthread_setname_np(pthread_self(), "tcp_flow");
    std::unique_ptr<FlowStart> start(raw);
    sock_dispatcher& d = *start->dispatcher;
    const int accepted = start->accepted;
    int remote = -1;
    auto end_flow = [&] {
        close(accepted);
        if (remote >= 0)
            close(remote);
    };

    const std::uint32_t listen_ip = d.listen_ip();
    // The first read takes up to kFlowBuffer bytes whatever comes (the whole
    // TLS ClientHello or HTTP request is sniffed for the server name).
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFlowBuffer]);
    std::size_t capacity = kFlowBuffer;
    auto settle = [&](std::size_t first_read) {
        if (first_read < kSmallFlowBuffer) {
            buffer.reset(new std::uint8_t[kSmallFlowBuffer]);
            capacity = kSmallFlowBuffer;
        }
    };
    char name[256] = {};
    transfer_header header = start->header;
    int phase = 1;
    bool accelerate = false;
    std::uint16_t line = 0;
    std::uint8_t encrypt = kEncryptNone;
    std::uint8_t key = 0;
    // A read that fills the buffer: the flow carries bulk. Unscrambled, its
    // bytes then move through a pipe from here on; else with kFlowBuffer.
    FlowPipe pipe;
    auto grow_if_filled = [&](std::size_t read) {
        if (read < capacity)
            return;
        if (encrypt == kEncryptNone && !pipe.is_open() && pipe.open()) {
            buffer.reset();
            capacity = 0;
        } else if (capacity < kFlowBuffer) {
            buffer.reset(new std::uint8_t[kFlowBuffer]);
            capacity = kFlowBuffer;
        }
    };
    ByteRateLimiter* up = &d.limiters_[0];
    ByteRateLimiter* down = &d.limiters_[1];

    auto set_limiters = [&] {
        if (!accelerate) {
            up = down = nullptr;
        } else if (line >= kDownloadLineStart) {
            up = &d.limiters_[2];
            down = &d.limiters_[3];
        } else {
            up = &d.limiters_[0];
            down = &d.limiters_[1];
        }
        if (encrypt != kEncryptNone)
            key = relay_scramble_byte().value_or(0);
    };
    auto decide = [&](const std::uint8_t* first, std::size_t length) {
        int result =
            d.send_first_tcp_data(&remote, &accelerate, &line, &encrypt, header, name, d.local_ip(),
                                  first, length, start->socket_known ? &start->socket : nullptr);
        if (result != 0)
            return false;
        set_limiters();
        return true;
    };

    up->add(static_cast<double>(kTransferHeaderSize));
    // Each mode sends one kind of header: the stack port flag 0, the
    // provider flag 1. Anything else is no flow of this mode.
    const std::uint8_t expected = listen_ip != 0 ? kTransferFromStack : kTransferFromProvider;
    if (header.flag != expected) {
        LOG_ERROR("transfer header flag %u is not sent in this mode, closed",
                  static_cast<unsigned>(header.flag));
        return end_flow();
    }
    header.process_name[sizeof(header.process_name) - 1] = '\0';
    if (header.flag == kTransferFromProvider) {
        ProviderCheck check = g_provider_check.load();
        if (!check || !check(start->peer_ip, start->peer_port, IPPROTO_TCP, header.process_name)) {
            LOG_ERROR("transfer header flag 1 not from a listed process, closed");
            return end_flow();
        }
        header.src_ip = start->peer_ip;
        header.src_port = start->peer_port;
    }

    // Taken before the generation is looked at again (see raise_generation):
    // once decided, the flow sleeps until a socket or the wake has something.
    const std::shared_ptr<GenerationWake> wake = d.generation_wake();
    if (d.generation() != start->generation)
        return end_flow();
    for (;;) {
        util::PollEntry entries[3] = {{accepted, util::kPollIn | util::kPollErrors, 0},
                                      {remote, util::kPollIn | util::kPollErrors, 0},
                                      {wake->fd(), util::kPollIn, 0}};
        std::size_t count = remote >= 0 ? 2 : 1;
        int wait_ms = kPollMs;
        if (phase == 2 && count == 2 && wake->fd() >= 0) {
            count = 3;
            wait_ms = kDecidedPollMs;
        }
        int ready = util::poll_sockets(entries, count, wait_ms);
        if (d.generation() != start->generation)
            return end_flow();
        if (ready < 0) {
            LOG_ERROR("ret < 0 error : %d", static_cast<int>(plat::get_last_error()));
            return end_flow();
        }
        if (ready == 0) {
            if (phase == 1) {
                phase = 2;
                std::memset(name, 0, sizeof(name));
                if (!decide(nullptr, 0))
                    return end_flow();
                settle(0);
            }
            continue;
        }
        if (entries[0].revents & util::kPollIn) {
            if (phase == 1) {
                phase = 2;
                ssize_t n = recv(accepted, buffer.get(), kFlowBuffer, 0);
                if (n <= 0)
                    return end_flow();
                up->add(static_cast<double>(n));
                sniff_server_name(buffer.get(), static_cast<std::size_t>(n), name);
                if (!decide(buffer.get(), static_cast<std::size_t>(n)))
                    return end_flow();
                settle(static_cast<std::size_t>(n));
                continue;  // the remote socket joins the next poll
            } else if (pipe.is_open()) {
                const ssize_t n = pipe.take(accepted);
                if (n < 0)
                    return end_flow();
                if (up)
                    up->add(static_cast<double>(n));
                if (!pipe.give(remote, static_cast<std::size_t>(n)))
                    return end_flow();
            } else {
                ssize_t n = recv(accepted, buffer.get(), capacity, 0);
                if (n <= 0)
                    return end_flow();
                if (up)
                    up->add(static_cast<double>(n));
                if (encrypt == kEncryptFirstByte) {
                    buffer[0] ^= key;
                    encrypt = kEncryptNone;
                } else if (encrypt == kEncryptAll) {
                    scramble(buffer.get(), static_cast<std::size_t>(n), key);
                }
                if (!send_all(remote, buffer.get(), static_cast<std::size_t>(n)))
                    return end_flow();
                grow_if_filled(static_cast<std::size_t>(n));
            }
        } else if (entries[0].revents & util::kPollErrors) {
            return end_flow();
        }
        if (count >= 2 && (entries[1].revents & util::kPollIn) && pipe.is_open()) {
            const ssize_t n = pipe.take(remote);
            if (n < 0)
                return end_flow();
            if (down)
                down->add(static_cast<double>(n));
            if (!pipe.give(accepted, static_cast<std::size_t>(n)))
                return end_flow();
        } else if (count >= 2 && (entries[1].revents & util::kPollIn)) {
            ssize_t n = recv(remote, buffer.get(), capacity, 0);
            if (n <= 0)
                return end_flow();
            if (down)
                down->add(static_cast<double>(n));
            if (encrypt == kEncryptAll)
                scramble(buffer.get(), static_cast<std::size_t>(n), key);
            if (!send_all(accepted, buffer.get(), static_cast<std::size_t>(n)))
                return end_flow();
            grow_if_filled(static_cast<std::size_t>(n));
        } else if (count >= 2 && (entries[1].revents & util::kPollErrors)) {
            return end_flow();
        }
    }
}
