// The channel server against a fake engine socket on loopback.
#include "utilities/util/util_ipc_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/core_test_support.h"
#include "utilities/util/ipc_frame.h"

using namespace std::chrono_literals;

namespace {

std::string frame(const std::string& text) {
    unsigned char h[4];
    util::encode_frame_length(static_cast<std::uint32_t>(text.size()), h);
    return std::string(reinterpret_cast<char*>(h), 4) + text;
}

std::string length_bytes(std::uint32_t n) {
    unsigned char h[4];
    util::encode_frame_length(n, h);
    return std::string(reinterpret_cast<char*>(h), 4);
}

void send_raw(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Frames handed to the handler, in order.
struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;

    void add(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        got.emplace_back(data, n);
        cv.notify_all();
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    }
};

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.start([this](const char* d, std::size_t n) { frames.add(d, n); },
                               [this](const sockaddr_in& peer, const sockaddr_in& local) {
                                   last_peer = peer;
                                   last_local = local;
                                   return accept_peers.load();
                               }),
                  0);
        ASSERT_NE(server.listen_port(), 0);
    }
    void TearDown() override {
        for (int fd : fds)
            close(fd);
    }
    int connect_client() {
        int fd = coretest::connect_loopback(server.listen_port());
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    bool wait_connected(bool want, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (server.connected() != want) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    Frames frames;
    std::atomic<bool> accept_peers{true};
    sockaddr_in last_peer{}, last_local{};
    std::vector<int> fds;
    util::util_ipc_server server;  // destroyed first: its threads use the fields above
};

TEST(IpcPortArgument, NetworkOrderBytesReadLittleEndian) {
    struct Case {
        std::uint16_t port;
        const char* arg;
    } cases[] = {{50000, "20675"}, {80, "20480"}, {1, "256"}, {256, "1"}, {65535, "65535"}};
    for (const auto& c : cases)
        EXPECT_EQ(util::ipc_port_argument(htons(c.port)), c.arg) << c.port;
}

TEST_F(IpcServerTest, ListensOnLoopbackAndChecksThePeer) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connected(true));
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(last_peer.sin_port, mine.sin_port);
    EXPECT_EQ(last_peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(last_local.sin_port, server.listen_port());
}

TEST_F(IpcServerTest, FramesInPiecesAndSeveralInOneWrite) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    const std::string a = frame(R"({"ove_trin_msg_type":"a"})");
    // Length bytes split 1 + 3, the text in two pieces.
    send_raw(fd, a.substr(0, 1));
    std::this_thread::sleep_for(20ms);
    send_raw(fd, a.substr(1, 3));
    std::this_thread::sleep_for(20ms);
    send_raw(fd, a.substr(4, 5));
    std::this_thread::sleep_for(20ms);
    send_raw(fd, a.substr(9));
    // Two frames and the start of a third in one write, then the rest.
    const std::string c = frame("{\"c\":3}");
    send_raw(fd, frame("{\"b\":2}") + c + frame("{\"d\":4}").substr(0, 2));
    send_raw(fd, frame("{\"d\":4}").substr(2));
    ASSERT_TRUE(frames.wait_count(4));
    EXPECT_EQ(frames.snapshot(), (std::vector<std::string>{R"({"ove_trin_msg_type":"a"})",
                                                           "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"}));
}

TEST_F(IpcServerTest, BadLengthsEndTheChannel) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length 0", length_bytes(0) + frame("{\"x\":1}")},
        {"over the bound", length_bytes(util::kMaxFrameLength + 1) + std::string(64, 'x')},
        {"4 GiB", length_bytes(0xffffffffu) + frame("{\"x\":1}")},
    };
    for (const auto& c : cases) {
        int fd = connect_client();
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(wait_connected(true)) << c.name;
        send_raw(fd, frame("{\"before\":1}") + c.bytes);
        EXPECT_TRUE(coretest::sees_close(fd, 3s)) << c.name;
        EXPECT_TRUE(wait_connected(false)) << c.name;
    }
    // Only the frames before each bad length were delivered.
    EXPECT_EQ(frames.snapshot(), std::vector<std::string>(3, "{\"before\":1}"));
}

TEST_F(IpcServerTest, LargestFrameIsDelivered) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    std::string text(util::kMaxFrameLength, 'a');
    std::thread sender([&] { util::send_frame(fd, text); });
    ASSERT_TRUE(frames.wait_count(1, 10s));
    sender.join();
    EXPECT_EQ(frames.snapshot()[0].size(), util::kMaxFrameLength);
}

TEST_F(IpcServerTest, KeepsTheFirstConnectionOnly) {
    int first = connect_client();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(wait_connected(true));
    int second = connect_client();
    ASSERT_GE(second, 0);
    send(second, frame("{\"from\":2}").data(), frame("{\"from\":2}").size(), MSG_NOSIGNAL);
    EXPECT_TRUE(coretest::sees_close(second, 3s));
    send_raw(first, frame("{\"from\":1}"));
    ASSERT_TRUE(frames.wait_count(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(frames.snapshot(), std::vector<std::string>{"{\"from\":1}"});

    // Once the held connection ends, a new one is taken.
    close(first);
    fds.erase(fds.begin());
    ASSERT_TRUE(wait_connected(false));
    int third = connect_client();
    ASSERT_GE(third, 0);
    send_raw(third, frame("{\"from\":3}"));
    ASSERT_TRUE(frames.wait_count(2));
    EXPECT_EQ(frames.snapshot().back(), "{\"from\":3}");
}

TEST_F(IpcServerTest, RefusedPeerIsClosedUnread) {
    accept_peers = false;
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    send(fd, frame("{\"x\":1}").data(), frame("{\"x\":1}").size(), MSG_NOSIGNAL);
    EXPECT_TRUE(coretest::sees_close(fd, 3s));
    EXPECT_FALSE(server.connected());
    EXPECT_TRUE(frames.snapshot().empty());
}

TEST_F(IpcServerTest, SendMsgWritesWholeFrames) {
    EXPECT_EQ(server.send_msg("{}", 2), -1);  // no connection yet
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connected(true));
    EXPECT_EQ(server.send_msg("", 0), -1);
    const std::string text = R"({"ove_trin_msg_type":"stop_acc"})";
    // Several senders at once: every frame arrives whole.
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                EXPECT_EQ(server.send_msg(text.data(), text.size()), 0);
        });
    for (auto& t : senders)
        t.join();
    util::FrameReader reader;
    for (int i = 0; i < 200; ++i) {
        util::FrameReader::Status s;
        ssize_t n = 0;
        do {
            s = reader.receive(fd, &n);
        } while (s == util::FrameReader::Status::kIncomplete && n > 0);
        ASSERT_EQ(s, util::FrameReader::Status::kComplete) << i;
        EXPECT_EQ(reader.take_text(), text);
    }
}

TEST_F(IpcServerTest, SendToAClosedPeerFailsWithoutSigpipe) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connected(true));
    signal(SIGPIPE, SIG_DFL);  // a plain send would kill the test process
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);  // reset
    fds.clear();
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; ++i) {
        rc = server.send_msg("{\"a\":1}", 7);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rc, -1);
    signal(SIGPIPE, SIG_IGN);
}

TEST_F(IpcServerTest, CloseWakesBothThreadsAndIsFinal) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_connected(true));
    const std::uint16_t port = server.listen_port();
    const auto t0 = std::chrono::steady_clock::now();
    server.close();  // joins the listen and work threads, which wait 9999/99999 ms
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(coretest::sees_close(fd, 1s));
    EXPECT_EQ(server.listen_port(), 0);
    EXPECT_FALSE(server.connected());
    EXPECT_EQ(coretest::connect_loopback(port), -1);
    server.close();  // again: nothing left to do
}

TEST_F(IpcServerTest, HandlerMayCloseTheChannelOnItsOwnThread) {
    util::util_ipc_server own;
    Frames got;
    ASSERT_EQ(own.start(
                  [&](const char* d, std::size_t n) {
                      got.add(d, n);
                      own.close();  // as the controller does on "stop_acc_result"
                  },
                  nullptr),
              0);
    int fd = coretest::connect_loopback(own.listen_port());
    ASSERT_GE(fd, 0);
    send_raw(fd, frame("{\"a\":1}") + frame("{\"b\":2}"));
    ASSERT_TRUE(got.wait_count(1));
    EXPECT_TRUE(coretest::sees_close(fd, 3s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.snapshot().size(), 1u);  // nothing read after the close
    // A new start on this thread joins the thread that closed the channel.
    ASSERT_EQ(own.start([&](const char* d, std::size_t n) { got.add(d, n); }, nullptr), 0);
    int again = coretest::connect_loopback(own.listen_port());
    ASSERT_GE(again, 0);
    send_raw(again, frame("{\"c\":3}"));
    ASSERT_TRUE(got.wait_count(2));
    close(fd);
    close(again);
}

}  // namespace
