// File downloads over the service client's HTTPS client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/http_download.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t entries(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}
    void SetUp() override {
        svctest::set_client_settings(svctest::pki().ca_cert, "", "1");
        ASSERT_TRUE(service.start());
    }
    void TearDown() override { svctest::set_client_settings(""); }
    peer::ServicePeer service;
    svctest::TempDir dir;
};

TEST_F(DownloadTest, WholeFileReplacesTheTarget) {
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    service.serve_file("/files/game.qb", peer::FileScript{200, 0, content, false});
    const std::string target = dir.path() + "game.qb";
    std::ofstream(target) << "old";
    EXPECT_EQ(core::http_download_file(service.base_url() + "/files/game.qb", target), 0);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(entries(dir.path()), 1u);

    // Served from a folder as well.
    svctest::TempDir files;
    std::ofstream(files.path() + "a.png") << "png";
    service.serve_folder("/img/", files.path());
    EXPECT_EQ(core::http_download_file(service.base_url() + "/img/a.png", dir.path() + "a.png"), 0);
    EXPECT_EQ(read_file(dir.path() + "a.png"), "png");
}

TEST_F(DownloadTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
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
    EXPECT_EQ(core::http_download_file(service.base_url() + "/f", dir.path() + "no/such/file"), -1);
    EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
