#include "engine/net_sock/server_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/win_errors.h"
#include "utilities/util/log_text.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"
#include "utilities/util/util_time.h"

namespace {

constexpr int kPassWaitMs = 50;
// Waits before reopening a line after a failed connect or a refused
// registration: doubled with each failure, up to the limit.
constexpr std::int64_t kFirstRetryWaitMs = 250;
constexpr std::int64_t kMaxRetryWaitMs = 4000;

std::atomic<bool> g_create_error_logged{false};
std::atomic<bool> g_poll_error_logged{false};

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string dotted(std::uint32_t addr) {
    return util::inet_ntoa_string(addr);
}

void close_socket(LineServerState& s) {
    if (s.ctrl_socket >= 0) {
        close(s.ctrl_socket);
        s.ctrl_socket = -1;
    }
}

// Back to idle after a failure worth waiting for: not reopened before the
// line's retry time.
void fail_with_wait(LineServerState& s, std::int64_t now) {
    s.ctrl_socket_status = kCtrlIdle;
    s.reply.clear();
    s.retry_wait_ms =
        s.retry_wait_ms == 0 ? kFirstRetryWaitMs : std::min(s.retry_wait_ms * 2, kMaxRetryWaitMs);
    s.retry_at = now + s.retry_wait_ms;
}

// Back to idle, reopened in the next pass.
void reset_at_once(LineServerState& s) {
    s.ctrl_socket_status = kCtrlIdle;
    s.reply.clear();
    s.retry_at = 0;
}

// Whether a receive failed for good (not just "nothing yet").
bool receive_failed(ssize_t n) {
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Opens, binds and starts connecting the line's socket (status 0).
void open_line(LineServerState& s, std::uint32_t bind_ip, std::int64_t now) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        const std::uint32_t err = plat::set_last_error_from_errno();
        if (!g_create_error_logged.exchange(true))
            LOG_ERROR("create tcp ctrl_socket error, GetError()=%d", static_cast<int>(err));
        fail_with_wait(s, now);
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = bind_ip;
    local.sin_port = 0;
    const std::string bound = util::sockaddr_to_text(local);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        const std::uint32_t err = plat::set_last_error_from_errno();
        LOG_ERROR("ctrl_socket bind addr:%s error=%d", bound.c_str(), static_cast<int>(err));
        close(fd);
        fail_with_wait(s, now);
        return;
    }
    LOG_INFO("ctrl_socket bind addr:%s success", bound.c_str());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = s.server_addr;
    server.sin_port = htons(s.ctrl_port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 &&
        errno != EINPROGRESS) {
        const std::uint32_t err = plat::set_last_error_from_errno();
        LOG_ERROR("connect error, GetError()=%u, connect addr:%s:%hu", err,
                  dotted(s.server_addr).c_str(), s.ctrl_port);
        close(fd);
        fail_with_wait(s, now);
        return;
    }
    s.ctrl_socket = fd;
    s.ctrl_socket_status = kCtrlConnecting;
    s.step_time = now;
    s.reply.clear();
}

void log_reply_error(int n, std::uint32_t err, std::uint16_t line, const char* info) {
    LOG_ERROR("recv ret=%d error, GetError()=%d, acc_line_type:%u, error_info:%s", n,
              static_cast<int>(err), static_cast<unsigned>(line), info);
}

}  // namespace

std::vector<std::uint8_t> build_server_protocol_request(std::uint16_t line, std::uint32_t reserved,
                                                        std::uint32_t area_game_id,
                                                        const std::string& extern_data,
                                                        const std::string& second) {
    constexpr std::size_t kTextRoom = kCtrlRequestMax - 18;
    const std::size_t n = std::min(extern_data.size(), kTextRoom);
    const std::size_t m = std::min(second.size(), kTextRoom - n);
    std::vector<std::uint8_t> out(18 + n + m);
    put_le16(&out[0], static_cast<std::uint16_t>(out.size()));
    put_le16(&out[2], 1);
    put_le16(&out[4], line);
    put_le32(&out[6], reserved);
    put_le32(&out[10], area_game_id);
    put_le16(&out[14], static_cast<std::uint16_t>(n));
    std::memcpy(out.data() + 16, extern_data.data(), n);
    put_le16(&out[16 + n], static_cast<std::uint16_t>(m));
    std::memcpy(out.data() + 18 + n, second.data(), m);
    return out;
}

server_protocol::~server_protocol() {
    stopping_ = true;
    std::lock_guard<std::mutex> guard(threads_lock_);
    for (std::thread& t : keep_threads_) {
        if (t.joinable())
            t.join();
    }
}

int server_protocol::pro_init(std::uint32_t area_game_id, std::uint32_t bind_ip,
                              const std::map<std::uint16_t, LineServerAddr>& line_servers,
                              const std::string& extern_data, const std::string& second) {
    LineServerTable table;
    for (const auto& [line, addr] : line_servers) {
        LineServerState& s = table[line];
        s.server_addr = addr.server_addr;
        s.ctrl_port = addr.ctrl_port;
        s.line = line;
        LOG_INFO("pro_init map_server addr:%s:%hu line:%u extern_data:%s",
                 dotted(s.server_addr).c_str(), s.ctrl_port, static_cast<unsigned>(line),
                 util::log_text(extern_data).c_str());
    }
    auto all_complete = [&table] {
        return std::all_of(table.begin(), table.end(), [](const auto& e) {
            return e.second.ctrl_socket_status == kCtrlComplete;
        });
    };
    const std::int64_t start = util::monotonic_ms();
    while (!all_complete()) {
        poll_loop(table, area_game_id, bind_ip, extern_data, second);
        if (all_complete() || util::monotonic_ms() - start >= kCtrlInitWaitMs)
            break;
    }
    const std::size_t complete = std::count_if(table.begin(), table.end(), [](const auto& e) {
        return e.second.ctrl_socket_status == kCtrlComplete;
    });
    const std::size_t lines = table.size();
    {
        std::lock_guard<std::mutex> guard(threads_lock_);
        keep_threads_.emplace_back(&server_protocol::keep_thread, this, std::move(table),
                                   area_game_id, bind_ip, extern_data, second);
    }
    if (complete == lines) {
        LOG_INFO("all server protocol complete");
        return 0;
    }
    if (complete == 0) {
        LOG_ERROR("not server protocol complete");
        return -1;
    }
    LOG_ERROR("part server protocol complete");
    return 1;
}

void server_protocol::keep_thread(LineServerTable table, std::uint32_t area_game_id,
                                  std::uint32_t bind_ip, std::string extern_data,
                                  std::string second) {
    while (!stopping_)
        poll_loop(table, area_game_id, bind_ip, extern_data, second);
    for (auto& entry : table)
        close_socket(entry.second);
}

void server_protocol::publish(const LineServerTable& table) {
    std::lock_guard<std::mutex> guard(lock_);
    published_ = table;
}

std::optional<LineServerState> server_protocol::get_line_server(std::uint16_t line) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = published_.find(line);
    if (it == published_.end())
        return std::nullopt;
    return it->second;
}

void server_protocol::poll_loop(LineServerTable& table, std::uint32_t area_game_id,
                                std::uint32_t bind_ip, const std::string& extern_data,
                                const std::string& second) {
    const std::int64_t now = util::monotonic_ms();

    // Preparation: time-outs, (re)opening, the wait list.
    std::vector<util::PollEntry> entries;
    std::vector<LineServerState*> waited;
    std::int64_t next_retry = now + kPassWaitMs;
    for (auto& [line, s] : table) {
        if ((s.ctrl_socket_status == kCtrlConnecting || s.ctrl_socket_status == kCtrlRequestSent) &&
            now - s.step_time >= kCtrlStepTimeoutMs) {
            if (s.ctrl_socket_status == kCtrlRequestSent && !s.reply.empty())
                log_reply_error(static_cast<int>(s.reply.size()), 0, line,
                                "protocol len is too short!");
            LOG_ERROR(
                "protocl time_out, itor->second.ctrl_socket_status=%d, connect addr:%s:%hu "
                "line:%u bind_ip:%s",
                static_cast<int>(s.ctrl_socket_status), dotted(s.server_addr).c_str(), s.ctrl_port,
                static_cast<unsigned>(line), dotted(bind_ip).c_str());
            reset_at_once(s);
        }
        if (s.ctrl_socket_status == kCtrlIdle) {
            close_socket(s);
            if (s.retry_at > now) {
                next_retry = std::min(next_retry, s.retry_at);
                continue;
            }
            open_line(s, bind_ip, now);
            if (s.ctrl_socket_status == kCtrlIdle) {
                next_retry = std::min(next_retry, s.retry_at);
                continue;
            }
        }
        if (s.ctrl_socket < 0)
            continue;
        std::int16_t events = util::kPollIn | util::kPollErrors;
        if (s.ctrl_socket_status == kCtrlConnecting)
            events |= util::kPollOut;
        entries.push_back(util::PollEntry{s.ctrl_socket, events, 0});
        waited.push_back(&s);
    }

    if (entries.empty()) {
        // Nothing to wait on (no line, or none could be opened): pause until
        // the next retry is due, 50 ms at most, rather than spin.
        const std::int64_t pause = std::clamp<std::int64_t>(next_retry - now, 1, kPassWaitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        return;
    }

    const int ready = util::poll_sockets(entries.data(), entries.size(), kPassWaitMs);
    if (ready < 0) {
        if (!g_poll_error_logged.exchange(true))
            LOG_ERROR("poll error, GetError()=%d", static_cast<int>(plat::get_last_error()));
        return;
    }
    if (ready == 0)
        return;

    for (std::size_t i = 0; i < entries.size(); ++i) {
        LineServerState& s = *waited[i];
        const std::int16_t ev = entries[i].revents;
        if (ev == 0)
            continue;
        if ((ev & util::kPollIn) && s.ctrl_socket_status == kCtrlRequestSent) {
            std::size_t have = s.reply.size();
            s.reply.resize(kCtrlReplyMax);
            const ssize_t n = recv(s.ctrl_socket, s.reply.data() + have, kCtrlReplyMax - have, 0);
            if (n > 0)
                have += static_cast<std::size_t>(n);
            s.reply.resize(have);
            if (receive_failed(n)) {
                const std::uint32_t err = n < 0 ? plat::set_last_error_from_errno() : 0;
                log_reply_error(static_cast<int>(n), err, s.line,
                                have > 0 ? "protocol len is too short!" : "");
                fail_with_wait(s, now);
                continue;
            }
            if (have < 8)
                continue;  // more to come within the step's time-out
            const std::uint16_t list_len =
                static_cast<std::uint16_t>(s.reply[6] | (s.reply[7] << 8));
            if (list_len >= kCtrlServerListLimit) {
                log_reply_error(static_cast<int>(have), 0, s.line,
                                "server list info len is too long!");
                fail_with_wait(s, now);
                continue;
            }
            if (have < 8u + list_len)
                continue;
            const char* list_begin = reinterpret_cast<const char*>(s.reply.data() + 8);
            const std::string server_list(list_begin, strnlen(list_begin, list_len));
            std::memcpy(&s.tcp_port, s.reply.data() + 2, 2);
            std::memcpy(&s.udp_port, s.reply.data() + 4, 2);
            s.ctrl_socket_status = kCtrlComplete;
            s.reply.clear();
            s.retry_wait_ms = 0;
            LOG_INFO(
                "protocol complete map_server addr:%s:%hu line:%u udp_port:%hu tcp_port:%hu "
                "server_list:%s",
                dotted(s.server_addr).c_str(), s.ctrl_port, static_cast<unsigned>(s.line),
                ntohs(s.udp_port), ntohs(s.tcp_port), util::log_text(server_list).c_str());
            publish(table);
        } else if ((ev & util::kPollIn) && (s.ctrl_socket_status == kCtrlConnecting ||
                                            s.ctrl_socket_status == kCtrlComplete)) {
            std::uint8_t discard[kCtrlReplyMax];
            const ssize_t n = recv(s.ctrl_socket, discard, sizeof(discard), 0);
            if (receive_failed(n)) {
                const std::uint32_t err = n < 0 ? plat::set_last_error_from_errno() : 0;
                LOG_ERROR("recv error, GetError()=%d, acc_line_type:%u server:%s",
                          static_cast<int>(err), static_cast<unsigned>(s.line),
                          util::ip_port_to_text(s.server_addr, s.ctrl_port).c_str());
                if (s.ctrl_socket_status == kCtrlComplete)
                    reset_at_once(s);  // dropped after a good registration: again at once
                else
                    fail_with_wait(s, now);
                continue;
            }
        }
        if ((ev & util::kPollOut) && s.ctrl_socket_status == kCtrlConnecting) {
            const std::vector<std::uint8_t> request = build_server_protocol_request(
                s.line, s.reserved, area_game_id, extern_data, second);
            const ssize_t sent = send(s.ctrl_socket, request.data(), request.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                const std::uint32_t err = plat::set_last_error_from_errno();
                LOG_ERROR("send error, GetError()=%d, acc_line_type:%u", static_cast<int>(err),
                          static_cast<unsigned>(s.line));
                fail_with_wait(s, now);
                continue;
            }
            s.ctrl_socket_status = kCtrlRequestSent;
            s.step_time = now;
            s.reply.clear();
        }
        if ((ev & util::kPollErrors) && s.ctrl_socket_status != kCtrlIdle) {
            if (s.ctrl_socket_status == kCtrlComplete)
                reset_at_once(s);
            else
                fail_with_wait(s, now);
        }
    }
}
