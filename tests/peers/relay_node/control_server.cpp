#include "tests/peers/relay_node/control_server.h"

#include <arpa/inet.h>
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

constexpr std::size_t kMaxRequest = 4096;

std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void send_all(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Parses one whole request; false when it is malformed.
bool parse_request(const std::vector<std::uint8_t>& b, ControlRequest& r) {
    if (b.size() < 18)
        return false;
    r.bytes = b;
    r.type = le16(&b[2]);
    r.line = le16(&b[4]);
    r.reserved = le32(&b[6]);
    r.area_game_id = le32(&b[10]);
    const std::size_t n = le16(&b[14]);
    if (16 + n + 2 > b.size())
        return false;
    r.game_name.assign(reinterpret_cast<const char*>(&b[16]), n);
    const std::size_t m = le16(&b[16 + n]);
    if (18 + n + m != b.size())
        return false;
    r.second.assign(reinterpret_cast<const char*>(&b[18 + n]), m);
    return true;
}

}  // namespace

struct ControlServer::Connection {
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> rest;  // second piece of a split reply
    std::int64_t rest_at = 0;
    bool close_now = false;
};

ControlServer::ControlServer() = default;

ControlServer::~ControlServer() {
    stop();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool ControlServer::listen(const ControlSetup& setup, std::string* why) {
    setup_ = setup;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(setup.port);
    if (listen_fd_ < 0 || inet_pton(AF_INET, setup.address.c_str(), &a.sin_addr) != 1 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        if (why)
            *why = "control listen on " + setup.address + ":" + std::to_string(setup.port) + ": " +
                   std::strerror(errno);
        return false;
    }
    return true;
}

void ControlServer::set_fault(ControlFault fault) {
    std::lock_guard<std::mutex> guard(mutex_);
    setup_.fault = fault;
}

bool ControlServer::start() {
    if (listen_fd_ < 0 || thread_.joinable())
        return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        return false;
    stopping_ = false;
    thread_ = std::thread(&ControlServer::serve, this);
    return true;
}

void ControlServer::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
    thread_.join();
    for (auto& c : connections_)
        close(c->fd);
    connections_.clear();
    close(wake_fd_);
    wake_fd_ = -1;
}

std::vector<ControlRequest> ControlServer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::size_t ControlServer::connections_accepted() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

std::size_t ControlServer::replies_sent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_;
}

void ControlServer::answer(Connection& c, std::int64_t now) {
    ControlSetup s;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        s = setup_;
    }
    if (s.fault == ControlFault::kSilent)
        return;
    std::string list = s.server_list;
    if (s.fault == ControlFault::kLongList)
        list.assign(600, 'x');
    std::vector<std::uint8_t> reply(8 + list.size());
    reply[0] = static_cast<std::uint8_t>(reply.size() & 0xff);
    reply[1] = static_cast<std::uint8_t>(reply.size() >> 8);
    const std::uint16_t tcp = htons(s.tcp_port), udp = htons(s.udp_port);
    std::memcpy(&reply[2], &tcp, 2);
    std::memcpy(&reply[4], &udp, 2);
    reply[6] = static_cast<std::uint8_t>(list.size() & 0xff);
    reply[7] = static_cast<std::uint8_t>(list.size() >> 8);
    std::memcpy(reply.data() + 8, list.data(), list.size());
    if (s.fault == ControlFault::kShort)
        reply.pop_back();
    if (s.fault == ControlFault::kSplit && reply.size() > 5) {
        send_all(c.fd, reply.data(), 5);
        c.rest.assign(reply.begin() + 5, reply.end());
        c.rest_at = now + s.split_delay_ms;
    } else {
        send_all(c.fd, reply.data(), reply.size());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++replies_;
    if (s.fault == ControlFault::kCloseAfterReply)
        c.close_now = true;
}

void ControlServer::on_readable(Connection& c) {
    std::uint8_t buf[2048];
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            c.close_now = true;
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    while (c.in.size() >= 2) {
        const std::size_t total = le16(c.in.data());
        if (total < 18 || total > kMaxRequest) {
            c.close_now = true;
            return;
        }
        if (c.in.size() < total)
            return;
        std::vector<std::uint8_t> one(c.in.begin(), c.in.begin() + total);
        c.in.erase(c.in.begin(), c.in.begin() + total);
        ControlRequest r;
        if (!parse_request(one, r)) {
            c.close_now = true;
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(r);
        }
        answer(c, mono_ms());
        if (c.close_now)
            return;
    }
}

void ControlServer::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_)
                return;
        }
        std::vector<pollfd> fds;
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto& c : connections_)
            fds.push_back({c->fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 20);
        const std::int64_t now = mono_ms();
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                connections_.push_back(std::move(c));
                std::lock_guard<std::mutex> guard(mutex_);
                ++accepted_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                on_readable(*connections_[i - 2]);
        }
        for (auto& c : connections_) {
            if (!c->rest.empty() && now >= c->rest_at) {
                send_all(c->fd, c->rest.data(), c->rest.size());
                c->rest.clear();
            }
        }
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->close_now && (*it)->rest.empty()) {
                close((*it)->fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool parse_control_fault(const std::string& text, ControlFault& fault) {
    static const struct {
        const char* name;
        ControlFault fault;
    } kNames[] = {{"none", ControlFault::kNone},
                  {"split", ControlFault::kSplit},
                  {"short", ControlFault::kShort},
                  {"long", ControlFault::kLongList},
                  {"close", ControlFault::kCloseAfterReply},
                  {"silent", ControlFault::kSilent}};
    for (const auto& n : kNames) {
        if (text == n.name) {
            fault = n.fault;
            return true;
        }
    }
    return false;
}

}  // namespace peers
