// File downloads over the service client's HTTPS client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/http_download.h"
#include "vestorila/core/msgmgr.h"

namespace {

// Reads in binary mode, so a body with '\0' and high bytes compares byte for byte with what the
// service sent.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts every entry, files and folders alike, so a temporary file left beside the target raises
// the count; the tests use it to show that only the target, or nothing, remains. Without an error
// code the iterator throws when the folder is missing.
std::size_t entries(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

// A plain-http server on 127.0.0.1 whose answers have no length and never
// end: it sends the body until the client goes away.
class EndlessServer {
public:
    // The port is left at zero, so the kernel picks a free one, read back by getsockname; the
    // thread starts last, once fd_ and port_ are set.
    EndlessServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessServer() {
        // stop_ is set before shutdown: shutdown makes the blocked accept4 fail, and the loop then
        // sees stop_ and ends instead of accepting again. The join comes before close, so the
        // thread never uses a closed descriptor.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Counts only body bytes after the head, as the serving thread adds them.
    std::uint64_t sent() const { return sent_; }

private:
    // Serves one connection at a time. With no Content-Length and "Connection: close", the body
    // ends only when the connection does, so the client cannot know its length ahead.
    void serve() {
        while (!stop_) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buf[4096];
            std::string request;
            // Reads until the blank line that ends the request head; if the client stops sending
            // first, it is answered anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // The head carries the PNG signature as the body's first bytes, so picture rules that
            // check how a body starts accept it, and only the size bound can end it.
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                "Connection: close\r\n\r\n\x89PNG\r\n\x1a\n";
            // MSG_NOSIGNAL: sending to a socket the client has closed fails with an error instead
            // of raising SIGPIPE in the test program; that failure ends the loop.
            bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            const std::string chunk(64 * 1024, 'z');
            while (ok && !stop_) {
                const ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                ok = n > 0;
                if (ok)
                    sent_ += static_cast<std::uint64_t>(n);
            }
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the serving thread writes both while the test thread reads them.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

class DownloadTest : public ::testing::Test {
protected:
    // true with a certificate and key: served over HTTPS under the test CA, where the plain peers
    // below pass false and no certificate.
    DownloadTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}
    void SetUp() override {
        // The default time-outs: an 8 MiB body under a sanitizer on a loaded
        // machine may pause longer than a second between reads.
        svctest::set_client_settings(svctest::pki().ca_cert);
        ASSERT_TRUE(service.start());
    }
    // Puts the client settings back, so the next test does not inherit this test's CA or
    // time-outs.
    void TearDown() override { svctest::set_client_settings(""); }
    peer::ServicePeer service;
    // Its path() ends in a separator, as names are appended to it directly.
    svctest::TempDir dir;
};

TEST_F(DownloadTest, WholeFileReplacesTheTarget) {
    // i * 7 wraps to a char, e.g. i = 37 gives 259, stored as 3; the body holds '\0' and every
    // byte value, so a download cut at a zero byte or altered as text would differ.
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    service.serve_file("/files/game.qb", peer::FileScript{200, 0, content, false});
    const std::string target = dir.path() + "game.qb";
    // "old" is there first, so the test proves the target was replaced; one entry afterwards means
    // no temporary file was left.
    std::ofstream(target) << "old";
    EXPECT_EQ(core::http_download_file(service.base_url() + "/files/game.qb", target), 0);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(entries(dir.path()), 1u);

    // Served from a folder as well.
    svctest::TempDir files;
    std::ofstream(files.path() + "a.png") << "png";
    // A second route, served from a folder's files, must download the same way.
    service.serve_folder("/img/", files.path());
    EXPECT_EQ(core::http_download_file(service.base_url() + "/img/a.png", dir.path() + "a.png"), 0);
    EXPECT_EQ(read_file(dir.path() + "a.png"), "png");
}

TEST_F(DownloadTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
    // A read time-out of three seconds, for the answer that comes too late
    // (10 s); the others' reads, the TLS handshake's among them, come within
    // it on a loaded machine.
    svctest::set_client_settings(svctest::pki().ca_cert, "", "3");
    // Each case rewrites "old" into this target, so each failure is checked on its own.
    const std::string target = dir.path() + "keep.bin";
    struct Case {
        const char* name;
        peer::FileScript file;
        const char* log_text;
    } cases[] = {
        {"404", peer::FileScript{404, 0, "nope", false}, "error: status 404"},
        {"cut short", peer::FileScript{200, 0, std::string(100000, 'x'), true}, "error: Read"},
        {"too slow", peer::FileScript{200, 10000, "late", false}, "error: Read"},
    };
    for (const Case& c : cases) {
        std::ofstream(target, std::ios::trunc) << "old";
        service.serve_file("/f", c.file);
        // Taken after the route is set, so only this download's log lines count.
        test_log::LogMark mark;
        EXPECT_EQ(core::http_download_file(service.base_url() + "/f", target), -1) << c.name;
        EXPECT_EQ(read_file(target), "old") << c.name;
        EXPECT_EQ(entries(dir.path()), 1u) << c.name;
        EXPECT_TRUE(mark.has(c.log_text)) << c.name << "\n" << mark.since();
    }
    // An untrusted server and a missing folder.
    peer::ServicePeer rogue(true, svctest::pki().untrusted_cert, svctest::pki().untrusted_key);
    ASSERT_TRUE(rogue.start());
    rogue.serve_file("/f", peer::FileScript{200, 0, "x", false});
    EXPECT_EQ(core::http_download_file(rogue.base_url() + "/f", target), -1);
    EXPECT_EQ(read_file(target), "old");
    // A target in a folder that does not exist fails and creates nothing: still only keep.bin.
    EXPECT_EQ(core::http_download_file(service.base_url() + "/f", dir.path() + "no/such/file"), -1);
    EXPECT_EQ(entries(dir.path()), 1u);
}

// Every kind of download is bounded: a body longer than its kind's bound,
// or one that never ends, is a failure that leaves no file behind.
TEST_F(DownloadTest, OversizedAndEndlessBodiesAreCutAndLeaveNothing) {
    // Built from a C string, so it is the eight signature bytes; the picture case is therefore
    // eight bytes over its bound.
    const std::string png = "\x89PNG\r\n\x1a\n";
    const std::string target = dir.path() + "product.qb";
    struct Case {
        const char* name;
        core::DownloadRules rules;
        std::string content;
    } cases[] = {
        {"data file", core::data_file_rules(), std::string(core::kDataFileBytesMax + 1, 'd')},
        {"picture", core::picture_rules(), png + std::string(core::kPictureBytesMax, 'p')},
    };
    for (const Case& c : cases) {
        std::ofstream(target, std::ios::trunc) << "old";
        service.serve_file("/big", peer::FileScript{200, 0, c.content, false});
        test_log::LogMark mark;
        EXPECT_EQ(core::http_download_file(service.base_url() + "/big", target, c.rules), -1)
            << c.name;
        // Compared with == rather than EXPECT_EQ, so a failure does not print the long content.
        EXPECT_TRUE(read_file(target) == "old") << c.name;  // no 8 MiB text on failure
        EXPECT_EQ(entries(dir.path()), 1u) << c.name;
        EXPECT_TRUE(mark.has("error: longer than " + std::to_string(c.rules.max_bytes) + " bytes"))
            << c.name << "\n"
            << mark.since();
        // Exactly the bound is whole.
        service.serve_file("/big",
                           peer::FileScript{200, 0, c.content.substr(0, c.rules.max_bytes), false});
        // The body is cut to exactly max_bytes; the picture's cut keeps its signature, so its type
        // check passes too. A fresh mark shows only this attempt's log on failure.
        test_log::LogMark whole;
        EXPECT_EQ(core::http_download_file(service.base_url() + "/big", target, c.rules), 0)
            << c.name << "\n"
            << whole.since();
        EXPECT_EQ(std::filesystem::file_size(target), c.rules.max_bytes) << c.name;
    }

    // An endless body is cut at the bound of its kind.
    EndlessServer endless;
    // The target written above is removed first, so zero entries proves neither the target nor a
    // temporary file remains.
    for (const core::DownloadRules& rules : {core::data_file_rules(), core::picture_rules()}) {
        std::filesystem::remove(target);
        EXPECT_EQ(core::http_download_file(endless.url("/forever"), target, rules), -1);
        EXPECT_EQ(entries(dir.path()), 0u);
    }
}

// Pictures reach the image decoder only as the types the program shows.
TEST_F(DownloadTest, PicturesOnlyOfTheExpectedTypes) {
    const struct {
        const char* name;
        std::string content;
        bool taken;
    } cases[] = {
        {"png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", true},
        {"jpeg", std::string("\xff\xd8\xff\xe0", 4) + "rest", true},
        {"gif", "GIF89a....", true},
        {"bmp", "BM........", true},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", false},
        {"xpm", "/* XPM */\nstatic char *x[] = {};", false},
        {"tiff", std::string("II*\0rest", 8), false},
        {"empty", "", false},
        {"short", "\x89P", false},
    };
    for (const auto& c : cases) {
        const std::string target = dir.path() + "card.png";
        // Removed each round, so zero entries after a refusal shows nothing was written.
        std::filesystem::remove(target);
        service.serve_file("/card.png", peer::FileScript{200, 0, c.content, false});
        EXPECT_EQ(core::http_download_file(service.base_url() + "/card.png", target,
                                           core::picture_rules()),
                  c.taken ? 0 : -1)
            << c.name;
        EXPECT_EQ(std::filesystem::exists(target), c.taken) << c.name;
        // taken decides the return code, whether the file exists, and whether it is the folder's
        // only entry.
        EXPECT_EQ(entries(dir.path()), c.taken ? 1u : 0u) << c.name;
    }
}

// Data files, the notice list and the update come only over https (plain
// http only from this machine); pictures may come over plain http. The
// plain-http server has an address that is not loopback, inside the test's
// own network namespace.
TEST_F(DownloadTest, PlainHttpAcceptedOnlyForPicturesOrFromThisMachine) {
    if (!svctest::in_private_netns())
        GTEST_SKIP() << "a non-loopback address is served only inside a namespace of our own";
    // If the address is already on lo, the add fails and the grep confirms it is there, so a
    // second run in the same namespace still passes.
    ASSERT_EQ(std::system("ip -4 addr add 192.0.2.10/32 dev lo 2>/dev/null || "
                          "ip -4 addr show dev lo | grep -q 192.0.2.10"),
              0);
    peer::ServicePeer plain(false, "", "");
    plain.set_bind_address("192.0.2.10");
    ASSERT_TRUE(plain.start());
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "forged";
    plain.serve_file("/product.qb", peer::FileScript{200, 0, "forged product", false});
    plain.serve_file("/card.png", peer::FileScript{200, 0, png, false});
    plain.serve_file("/notice", peer::FileScript{200, 0, "[]", false});
    const std::string target = dir.path() + "product.qb";

    // Data files and the update both refuse this non-loopback plain-http host, and log why.
    for (const core::DownloadRules& rules : {core::data_file_rules(), core::update_rules()}) {
        test_log::LogMark mark;
        EXPECT_EQ(core::http_download_file(plain.base_url() + "/product.qb", target, rules), -1);
        EXPECT_TRUE(mark.has("only https (or http to this machine) is accepted")) << mark.since();
    }
    EXPECT_EQ(entries(dir.path()), 0u);
    // The refusal comes before any connection, so the peer records no request.
    EXPECT_TRUE(plain.requests().empty()) << "refused before anything was asked";
    // The notice GET is refused the same way, with io_error -1.
    EXPECT_EQ(core::MsgMgr::instance()
                  .iHttpGet(0, plain.base_url() + "/notice", core::MsgMgr::timeout())
                  .io_error,
              -1);
    EXPECT_TRUE(plain.requests().empty());

    // Picture rules accept plain http from this same host, and the body arrives unchanged.
    EXPECT_EQ(core::http_download_file(plain.base_url() + "/card.png", dir.path() + "card.png",
                                       core::picture_rules()),
              0);
    EXPECT_EQ(read_file(dir.path() + "card.png"), png);

    // Plain http from this machine stays open (the tests' own servers).
    peer::ServicePeer local(false, "", "");
    ASSERT_TRUE(local.start());
    local.serve_file("/product.qb", peer::FileScript{200, 0, "local", false});
    local.serve_file("/notice", peer::FileScript{200, 0, "[]", false});
    EXPECT_EQ(
        core::http_download_file(local.base_url() + "/product.qb", target, core::data_file_rules()),
        0);
    EXPECT_EQ(core::MsgMgr::instance()
                  .iHttpGet(0, local.base_url() + "/notice", core::MsgMgr::timeout())
                  .raw_body,
              "[]");
}

}  // namespace
