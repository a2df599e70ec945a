#include "utilities/util/util_ipc_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/win_errors.h"
#include "utilities/util/ipc_frame.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"

namespace util {

// A socket together with the eventfd that wakes its thread. The descriptors
// are closed when the last holder lets go, so the thread that waits on them
// never sees them closed under it.
struct util_ipc_server::Channel {
    int fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stop{false};

    explicit Channel(int socket_fd)
        : fd(socket_fd), wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Channel() {
        if (fd >= 0)
            ::close(fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool usable() const { return fd >= 0 && wake_fd >= 0; }

    // Tells the thread to end and wakes it; a connection is shut down so the
    // peer sees the channel close at once.
    void signal() {
        stop.store(true);
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof(one));
        ::shutdown(fd, SHUT_RDWR);
    }
};

namespace {

constexpr std::uint32_t kWsaEInval = 10022;
constexpr int kListenBacklog = 4096;
constexpr int kAcceptBatch = 256;  // then the wake-up is looked at again

int last_error_int() {
    return static_cast<int>(plat::get_last_error());
}

}  // namespace

std::string ipc_port_argument(std::uint16_t listen_port_network_order) {
    unsigned char bytes[2];
    std::memcpy(bytes, &listen_port_network_order, 2);
    const unsigned value = static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8);
    return std::to_string(value);
}

util_ipc_server::util_ipc_server() = default;

util_ipc_server::~util_ipc_server() {
    close();
    std::vector<std::thread> left;
    {
        std::lock_guard<std::mutex> lock(mu_);
        left.swap(threads_);
    }
    for (auto& t : left) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
}

bool util_ipc_server::connected() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conn_ != nullptr;
}

void util_ipc_server::reap_threads() {
    std::vector<std::thread> to_join;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::thread> keep;
        for (auto& t : threads_) {
            if (t.get_id() == std::this_thread::get_id())
                keep.push_back(std::move(t));
            else
                to_join.push_back(std::move(t));
        }
        threads_.swap(keep);
    }
    for (auto& t : to_join) {
        if (t.joinable())
            t.join();
    }
}

void util_ipc_server::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++generation_;
        if (listener_) {
            listener_->signal();
            listener_.reset();
        }
        if (conn_) {
            conn_->signal();
            conn_.reset();
        }
        listen_port_.store(0);
    }
    reap_threads();
}

int util_ipc_server::start(FrameHandler on_frame, PeerCheck accept_peer) {
    close();
    wsa_startup();

    // Non-blocking, so the listen thread can take every waiting connection
    // at each wake-up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("create server_socket error, GetError()=%d", last_error_int());
        return -1;
    }
    auto fail = [&] {
        ::close(fd);
        listen_port_.store(0);
        return -1;
    };

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("server_socket bind error, GetError()=%d", last_error_int());
        return fail();
    }
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("get server_socket bind addr error, error=%d", last_error_int());
        return fail();
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    LOG_INFO("get server_socket bind addr:%s:%hu", text, ntohs(bound.sin_port));
    // A long queue: connections from other local processes must not fill it
    // before the engine's arrives (the kernel caps it at net.core.somaxconn).
    if (::listen(fd, kListenBacklog) != 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("server_socket listen error, GetError()=%d", last_error_int());
        return fail();
    }

    auto listener = std::make_shared<Channel>(fd);
    if (!listener->usable()) {
        plat::set_last_error_from_errno();
        LOG_ERROR("Create tcp_listen_thread error, error()=%d", last_error_int());
        listen_port_.store(0);
        return -1;  // the channel closes fd
    }
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t generation = ++generation_;
    on_frame_ = std::move(on_frame);
    accept_peer_ = std::move(accept_peer);
    try {
        threads_.emplace_back(&util_ipc_server::listen_thread, this, listener, generation);
    } catch (const std::system_error& e) {
        plat::set_last_error(static_cast<std::uint32_t>(e.code().value()));
        LOG_ERROR("Create tcp_listen_thread error, error()=%d", e.code().value());
        listen_port_.store(0);
        return -1;
    }
    listener_ = std::move(listener);
    listen_port_.store(bound.sin_port);
    return 0;
}

void util_ipc_server::listen_thread(std::shared_ptr<Channel> listener, std::uint64_t generation) {
    PeerCheck accept_peer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        accept_peer = accept_peer_;
    }
    for (;;) {
        PollEntry entries[2] = {{listener->fd, static_cast<std::int16_t>(kPollIn | kPollErrors), 0},
                                {listener->wake_fd, kPollIn, 0}};
        const int rc = poll_sockets(entries, 2, 9999);
        if (listener->stop.load())
            break;
        if (rc < 0) {
            const std::uint32_t err = plat::get_last_error();
            LOG_ERROR("poll ret < 0 error : %u %s", err,
                      err == kWsaEInval ? "lsp reset case error" : "");
            break;
        }
        if (rc == 0)
            continue;
        if (entries[0].revents & kPollIn) {
            // Every connection waiting is taken now; the peer check turns a
            // connection that is not the engine's away at once.
            for (int taken = 0; taken < kAcceptBatch && !listener->stop.load(); ++taken) {
                sockaddr_in peer{};
                socklen_t peer_len = sizeof(peer);
                int s = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                                  SOCK_CLOEXEC);
                if (s < 0) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;  // that one is gone; others may wait
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    plat::set_last_error_from_errno();
                    LOG_ERROR("get invalid socket:%d, error:%u", -1, plat::get_last_error());
                    // Do not spin while the failure lasts (descriptor limit).
                    PollEntry wake{listener->wake_fd, kPollIn, 0};
                    poll_sockets(&wake, 1, 100);
                    break;
                }
                take_connection(listener, generation, accept_peer, s, peer);
            }
        }
        if (entries[0].revents & kPollErrors) {
            LOG_ERROR("TCP listen socket error");
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (listener_ == listener) {
        listener_.reset();
        listen_port_.store(0);
    }
}

void util_ipc_server::take_connection(const std::shared_ptr<Channel>& listener,
                                      std::uint64_t generation, const PeerCheck& accept_peer, int s,
                                      const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len);
    const bool wanted = !accept_peer || accept_peer(peer, local);

    std::lock_guard<std::mutex> lock(mu_);
    if (!wanted || conn_ || listener->stop.load() || generation != generation_) {
        // Reset rather than a closing handshake: nothing of a refused
        // connection stays behind in the kernel's tables.
        const linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(s);
        return;
    }
    auto conn = std::make_shared<Channel>(s);
    try {
        if (!conn->usable())
            throw std::system_error(errno, std::generic_category());
        threads_.emplace_back(&util_ipc_server::work_thread, this, conn);
        conn_ = std::move(conn);
    } catch (const std::system_error&) {
        LOG_ERROR("new accepte come new thread error");
        // conn closes the socket as it goes
    }
}

void util_ipc_server::work_thread(std::shared_ptr<Channel> conn) {
    FrameHandler on_frame;
    {
        std::lock_guard<std::mutex> lock(mu_);
        on_frame = on_frame_;
    }
    FrameReader reader;
    for (;;) {
        PollEntry entries[2] = {{conn->fd, static_cast<std::int16_t>(kPollIn | kPollErrors), 0},
                                {conn->wake_fd, kPollIn, 0}};
        const int rc = poll_sockets(entries, 2, 99999);
        if (conn->stop.load())
            break;
        if (rc < 0) {
            LOG_ERROR("ret < 0 error : %d", last_error_int());
            break;
        }
        if (rc == 0)
            continue;
        if (entries[0].revents & kPollIn) {
            ssize_t got = 0;
            const FrameReader::Status status = reader.receive(conn->fd, &got);
            if (got <= 0)
                break;  // the peer closed the channel, or it failed
            if (status == FrameReader::Status::kEmptyFrame) {
                LOG_ERROR("frame of length 0, channel closed");
                break;
            }
            if (status == FrameReader::Status::kTooLong) {
                LOG_ERROR("frame length %u over the limit, channel closed", reader.length());
                break;
            }
            if (status == FrameReader::Status::kComplete) {
                const std::string text = reader.take_text();
                if (on_frame)
                    on_frame(text.data(), text.size());
                if (conn->stop.load())
                    break;  // the handler closed the channel
            }
        }
        if (entries[0].revents & kPollErrors) {
            LOG_ERROR("socket error quit!");
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (conn_ == conn)
            conn_.reset();
    }
    LOG_INFO("thread quit!");
}

int util_ipc_server::send_msg(const char* data, std::size_t length) {
    std::lock_guard<std::mutex> send_lock(send_lock_);
    std::shared_ptr<Channel> conn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conn = conn_;
    }
    if (!conn) {
        plat::set_last_error(plat::kWsaENotConn);
        return -1;
    }
    return send_frame(conn->fd, std::string_view(data, length));
}

}  // namespace util
