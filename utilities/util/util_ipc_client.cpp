#include "utilities/util/util_ipc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/crash_report.h"
#include "platform/win_errors.h"
#include "utilities/util/ipc_frame.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"

namespace {

constexpr int kWaitMs = 99999;

}  // namespace

util_ipc_client::~util_ipc_client() {
    stop();
}

bool util_ipc_client::connected() const {
    std::lock_guard<std::mutex> lock(send_lock_);
    return sock_ >= 0;
}

int util_ipc_client::start(std::uint16_t port_field, MsgHandler on_msg, CloseHandler on_close) {
    stop();
    util::wsa_startup();
    stopping_ = false;

    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("create client_socket error, GetError()=%d",
                  static_cast<int>(plat::get_last_error()));
        return -1;
    }
    auto fail = [&]() {
        ::close(sock);
        std::lock_guard<std::mutex> lock(send_lock_);
        sock_ = -1;
        return -1;
    };

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("server_socket bind error, GetError()=%d",
                  static_cast<int>(plat::get_last_error()));
        return fail();
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = port_field;
    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("tcp server connect %s:%hu error, GetError()=%d", "127.0.0.1", ntohs(port_field),
                  static_cast<int>(plat::get_last_error()));
        return fail();
    }

    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        plat::set_last_error_from_errno();
        LOG_ERROR("Create work_thread error, error()=%d", static_cast<int>(plat::get_last_error()));
        return fail();
    }
    {
        std::lock_guard<std::mutex> lock(send_lock_);
        sock_ = sock;
        wake_fd_ = wake;
    }
    try {
        reader_ = std::thread(&util_ipc_client::work_thread, this, sock, wake, std::move(on_msg),
                              std::move(on_close));
    } catch (const std::system_error& e) {
        plat::set_last_error(plat::error_from_errno(e.code().value()));
        LOG_ERROR("Create work_thread error, error()=%d", static_cast<int>(plat::get_last_error()));
        std::lock_guard<std::mutex> lock(send_lock_);
        ::close(wake);
        wake_fd_ = -1;
        ::close(sock);
        sock_ = -1;
        return -1;
    }
    return 0;
}

int util_ipc_client::send_msg(std::string_view text,
                              const std::function<void(std::string_view)>& after_length) {
    if (text.empty() || text.size() > util::kMaxFrameLength) {
        plat::set_last_error(plat::kErrorInvalidParameter);
        return -1;
    }
    std::lock_guard<std::mutex> lock(send_lock_);
    if (sock_ < 0) {
        plat::set_last_error(plat::kWsaENotConn);
        return -1;
    }
    unsigned char header[4];
    util::encode_frame_length(static_cast<std::uint32_t>(text.size()), header);
    if (util::send_all(sock_, header, sizeof header) != 0)
        return -1;
    if (after_length)
        after_length(text);
    return util::send_all(sock_, text.data(), text.size());
}

void util_ipc_client::close_socket() {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (sock_ >= 0) {
        ::close(sock_);
        sock_ = -1;
    }
}

void util_ipc_client::stop() {
    {
        std::lock_guard<std::mutex> lock(send_lock_);
        stopping_ = true;
        if (sock_ >= 0)
            ::shutdown(sock_, SHUT_RDWR);
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
        }
    }
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id())
            return;  // the reader ends when its handler returns
        reader_.join();
    }
    close_socket();
    std::lock_guard<std::mutex> lock(send_lock_);
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

void util_ipc_client::work_thread(int sock, int wake_fd, MsgHandler on_msg, CloseHandler on_close) {
    plat::install_crash_stack_for_thread();
    util::FrameReader reader;
    for (;;) {
        util::PollEntry entries[2] = {
            {sock, static_cast<std::int16_t>(util::kPollIn | util::kPollErrors), 0},
            {wake_fd, util::kPollIn, 0},
        };
        const int ret = util::poll_sockets(entries, 2, kWaitMs);
        if (ret < 0) {
            LOG_ERROR("ret < 0 error : %d", static_cast<int>(plat::get_last_error()));
            break;
        }
        if (stopping_ || (entries[1].revents & util::kPollIn))
            break;
        if (ret == 0)
            continue;
        if (entries[0].revents & util::kPollIn) {
            ssize_t recv_len = 0;
            const util::FrameReader::Status status = reader.receive(sock, &recv_len);
            if (recv_len <= 0) {
                LOG_ERROR("recv error recv_len:%d  error:%u", static_cast<int>(recv_len),
                          plat::get_last_error());
                break;
            }
            if (status == util::FrameReader::Status::kEmptyFrame) {
                LOG_ERROR("frame length 0 is not valid, channel closed");
                break;
            }
            if (status == util::FrameReader::Status::kTooLong) {
                LOG_ERROR("frame length %u over the limit %u, channel closed", reader.length(),
                          util::kMaxFrameLength);
                break;
            }
            if (status == util::FrameReader::Status::kComplete) {
                const std::string text = reader.take_text();
                if (on_msg)
                    on_msg(text.data(), text.size());
                if (stopping_)
                    break;
            }
        }
        if (entries[0].revents & util::kPollErrors) {
            LOG_ERROR("socket error quit!");
            break;
        }
    }
    const bool stopped = stopping_;
    close_socket();
    LOG_INFO("thread quit!");
    if (!stopped && on_close)
        on_close();
}
