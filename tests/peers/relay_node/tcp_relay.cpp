#include "tests/peers/relay_node/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace peers {
namespace {

std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::string address_text(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool send_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly len bytes before the deadline; false on end, error or time-out.
bool read_exact(int fd, int wake_fd, std::uint8_t* data, std::size_t len, std::int64_t deadline) {
    while (len > 0) {
        int left = static_cast<int>(deadline - mono_ms());
        if (left <= 0)
            return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(p, 2, left) <= 0 || p[1].revents)
            return false;
        ssize_t n = recv(fd, data, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connection to dst within timeout_ms; -1 with the reason in why.
// The connection leaves from the node's own address (from), so the
// destination sees the node, as it would see a real line server.
int connect_to(const sockaddr_in& dst, const sockaddr_in& from, int timeout_ms, std::string& why) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
        why = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) != 0 &&
        errno != EINPROGRESS) {
        why = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        why = std::string("connect: ") + (err ? std::strerror(err) : "timed out");
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

struct TcpRelay::Session {
    int client = -1;
    std::size_t index = 0;
    std::thread thread;
};

TcpRelay::TcpRelay() = default;

TcpRelay::~TcpRelay() {
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

bool TcpRelay::listen(const TcpRelaySetup& setup, std::string* why) {
    setup_ = setup;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(setup.port);
    if (inet_pton(AF_INET, setup.address.c_str(), &a.sin_addr) != 1) {
        if (why)
            *why = "not an IPv4 address: " + setup.address;
        return false;
    }
    socklen_t len = sizeof(a);
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (why)
            *why = "tcp relay " + setup.address + ": " + std::strerror(errno);
        return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
}

bool TcpRelay::start() {
    if (listen_fd_ < 0 || accept_thread_.joinable())
        return false;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void TcpRelay::stop() {
    if (!accept_thread_.joinable())
        return;
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    accept_thread_.join();
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& s : sessions) {
        if (s->thread.joinable())
            s->thread.join();
    }
}

std::vector<RelayedFlow> TcpRelay::flows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flows_;
}

void TcpRelay::update(std::size_t index, const RelayedFlow& flow) {
    std::lock_guard<std::mutex> lock(mutex_);
    flows_[index] = flow;
}

void TcpRelay::count_bytes(std::size_t index, const RelayedFlow& flow) {
    std::lock_guard<std::mutex> lock(mutex_);
    flows_[index].bytes_up = flow.bytes_up;
    flows_[index].bytes_down = flow.bytes_down;
}

void TcpRelay::accept_loop() {
    while (!stopping_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || p[1].revents)
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto session = std::make_unique<Session>();
        session->client = fd;
        Session* s = session.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s->index = flows_.size();
            RelayedFlow flow;
            flow.peer = address_text(peer);
            flows_.push_back(flow);
            sessions_.push_back(std::move(session));
        }
        s->thread = std::thread([this, s] { serve(s); });
    }
}

void TcpRelay::serve(Session* s) {
    RelayedFlow flow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flow = flows_[s->index];
    }
    int client = s->client;
    int remote = -1;
    auto finish = [&](const std::string& error) {
        flow.error = error;
        flow.ended = true;
        update(s->index, flow);
        if (remote >= 0)
            close(remote);
        close(client);
    };

    // The header, gathered whole however the bytes arrive.
    const std::int64_t deadline = mono_ms() + setup_.header_timeout_ms;
    std::uint8_t head[2];
    if (!read_exact(client, wake_fd_, head, 2, deadline))
        return finish("no header");
    const std::size_t total = le16(head);
    if (total < 14)
        return finish("header length " + std::to_string(total) + " below 14");
    std::vector<std::uint8_t> h(total);
    h[0] = head[0];
    h[1] = head[1];
    if (!read_exact(client, wake_fd_, h.data() + 2, total - 2, deadline))
        return finish("header cut short");
    const std::size_t n = le16(&h[10]);
    if (12 + n + 2 > total)
        return finish("text length past the header");
    const std::size_t m = le16(&h[12 + n]);
    if (14 + n + m != total)
        return finish("header lengths do not add up");
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    std::memcpy(&dst.sin_addr, &h[3], 4);
    std::memcpy(&dst.sin_port, &h[7], 2);
    flow.header_ok = true;
    flow.destination = address_text(dst);
    flow.scramble_type = h[9];
    flow.text.assign(reinterpret_cast<const char*>(&h[12]), n);
    flow.tag.assign(reinterpret_cast<const char*>(&h[14 + n]), m);
    update(s->index, flow);
    if (flow.scramble_type > 2)
        return finish("unknown scrambling type " + std::to_string(flow.scramble_type));
    if (setup_.fault == TcpRelayFault::kCloseAfterHeader)
        return finish("closed after the header (fault)");

    std::string why;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, setup_.address.c_str(), &from.sin_addr);
    remote = connect_to(dst, from, setup_.connect_timeout_ms, why);
    if (remote < 0)
        return finish(why);
    flow.connected = true;
    update(s->index, flow);

    const std::uint8_t key = setup_.scramble_byte;
    bool first_pending = flow.scramble_type == 1;
    // Large reads: fewer passes per byte when a flow runs at full speed.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {remote, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return finish("poll failed");
        }
        if (p[2].revents)
            return finish("stopped");
        if (p[0].revents) {
            ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return finish(got == 0 ? "" : "client read failed");
            std::size_t len = static_cast<std::size_t>(got);
            if (flow.scramble_type == 2) {
                for (std::size_t i = 0; i < len; ++i)
                    buffer[i] ^= key;
            } else if (first_pending) {
                buffer[0] ^= key;
                first_pending = false;
            }
            if (!send_all(remote, buffer.data(), len))
                return finish("destination send failed");
            flow.bytes_up += len;
            count_bytes(s->index, flow);
        }
        if (p[1].revents) {
            ssize_t got = recv(remote, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return finish(got == 0 ? "" : "destination read failed");
            std::size_t len = static_cast<std::size_t>(got);
            if (flow.scramble_type == 2) {
                for (std::size_t i = 0; i < len; ++i)
                    buffer[i] ^= key;
            }
            if (!send_all(client, buffer.data(), len))
                return finish("client send failed");
            flow.bytes_down += len;
            count_bytes(s->index, flow);
        }
    }
}

}  // namespace peers
