#include "tests/peers/relay_node/relay_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace peers {
namespace {

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string endpoint_text(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

bool matches(const Rule& rule, ProbeKind kind, int cycle) {
    return (rule.kind == ProbeKind::kAny || rule.kind == kind) &&
           (rule.cycle < 0 || rule.cycle == cycle);
}

}  // namespace

struct RelayNode::Server {
    ServerSetup setup;
    int fd = -1;
    ~Server() {
        if (fd >= 0)
            close(fd);
    }
};

struct RelayNode::Pending {
    std::int64_t due;
    int fd;
    sockaddr_in to;
    std::vector<unsigned char> bytes;
};

RelayNode::RelayNode() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RelayNode::~RelayNode() {
    stop();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

bool RelayNode::add_server(const ServerSetup& setup, std::string* why) {
    auto server = std::make_unique<Server>();
    server->setup = setup;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(setup.port);
    if (inet_pton(AF_INET, setup.address.c_str(), &a.sin_addr) != 1) {
        if (why)
            *why = "not an IPv4 address: " + setup.address;
        return false;
    }
    server->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->fd < 0 || bind(server->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (why)
            *why = "bind " + endpoint_text(setup.address, setup.port) + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.push_back(std::move(server));
    return true;
}

void RelayNode::set_server(const ServerSetup& setup) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : servers_) {
        if (s->setup.address == setup.address && s->setup.port == setup.port)
            s->setup = setup;
    }
}

bool RelayNode::start() {
    if (thread_.joinable() || wake_fd_ < 0)
        return false;
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void RelayNode::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    std::uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
}

std::vector<SeenProbe> RelayNode::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::size_t RelayNode::replies_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_sent_;
}

// Called with the mutex held.
void RelayNode::answer(Server& server, const unsigned char* data, std::size_t len, const void* from,
                       std::int64_t now) {
    ProbeKind kind;
    int line = 0;
    if (len == 4 && data[0] == 0x06) {
        kind = ProbeKind::kCommon;
    } else if (len == 6 && data[0] == 0x08) {
        kind = ProbeKind::kGlobal;
        line = data[4] | (data[5] << 8);
    } else {
        return;  // not a probe
    }
    const int cycle = data[1];
    seen_.push_back(
        SeenProbe{endpoint_text(server.setup.address, server.setup.port), kind, cycle, line});

    Reaction r;
    for (const Rule& rule : server.setup.rules) {
        if (matches(rule, kind, cycle)) {
            r = rule.reaction;
            break;
        }
    }
    if (r.delay_ms < 0)
        r.delay_ms = server.setup.delay_ms;
    if (r.drop)
        return;
    std::vector<unsigned char> reply(len, 0);
    reply[0] = data[0];
    reply[1] = static_cast<unsigned char>(cycle + r.cycle_offset);
    reply[2] = server.setup.load;
    if (kind == ProbeKind::kGlobal) {
        const int sent_line = line + r.line_offset;
        reply[4] = static_cast<unsigned char>(sent_line & 0xff);
        reply[5] = static_cast<unsigned char>((sent_line >> 8) & 0xff);
    }
    if (r.length >= 0)
        reply.resize(static_cast<std::size_t>(r.length), 0);
    for (int i = 0; i < r.copies; ++i) {
        Pending p{now + r.delay_ms, server.fd, {}, reply};
        std::memcpy(&p.to, from, sizeof p.to);
        pending_.push_back(std::move(p));
    }
}

void RelayNode::serve() {
    for (;;) {
        std::vector<pollfd> fds;
        int timeout = 1000;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            // Send what is due, in due order.
            const std::int64_t now = now_ms();
            std::stable_sort(pending_.begin(), pending_.end(),
                             [](const Pending& a, const Pending& b) { return a.due < b.due; });
            std::size_t sent = 0;
            while (sent < pending_.size() && pending_[sent].due <= now) {
                const Pending& p = pending_[sent];
                if (sendto(p.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) >= 0)
                    ++replies_sent_;
                ++sent;
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(sent));
            if (!pending_.empty())
                timeout = static_cast<int>(std::max<std::int64_t>(0, pending_.front().due - now));
            fds.push_back(pollfd{wake_fd_, POLLIN, 0});
            for (auto& s : servers_)
                fds.push_back(pollfd{s->fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) <= 0)
            continue;
        if (fds[0].revents)
            return;  // stop() only ever writes the wake descriptor
        std::lock_guard<std::mutex> lock(mutex_);
        const std::int64_t now = now_ms();
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            Server& server = *servers_[i - 1];
            for (;;) {
                unsigned char buf[64];
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                ssize_t n = recvfrom(server.fd, buf, sizeof buf, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n < 0)
                    break;
                answer(server, buf, static_cast<std::size_t>(n), &from, now);
            }
        }
    }
}

bool parse_rule(const std::string& text, Rule& rule) {
    std::size_t a = text.find(':');
    std::size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    const std::string kind = text.substr(0, a);
    const std::string cycle = text.substr(a + 1, b - a - 1);
    const std::string action = text.substr(b + 1);
    Rule r;
    if (kind == "common")
        r.kind = ProbeKind::kCommon;
    else if (kind == "global")
        r.kind = ProbeKind::kGlobal;
    else if (kind != "any")
        return false;
    try {
        r.cycle = cycle == "*" ? -1 : std::stoi(cycle);
        std::size_t eq = action.find('=');
        const std::string name = action.substr(0, eq);
        const int value = eq == std::string::npos ? 0 : std::stoi(action.substr(eq + 1));
        if (name == "drop")
            r.reaction.drop = true;
        else if (name == "twice")
            r.reaction.copies = 2;
        else if (name == "delay")
            r.reaction.delay_ms = value;
        else if (name == "cycle")
            r.reaction.cycle_offset = value;
        else if (name == "line")
            r.reaction.line_offset = value;
        else if (name == "length")
            r.reaction.length = value;
        else
            return false;
    } catch (const std::exception&) {
        return false;
    }
    rule = r;
    return true;
}

}  // namespace peers
