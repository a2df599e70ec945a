// The client update against the local HTTPS service: the question, the
// download into the per-user download folder, the MD5 check, the start of
// the package with "/SILENT" and the end of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/client/client_support.h"
#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/svc/svc_test_support.h"
#include "vestorila/core/app_updater.h"
#include "vestorila/core/configfilemgr.h"

using core::AppUpdate;
using core::AppUpdater;

namespace {

struct FakeDialog : core::UpdateDialog {
    int answer = 1;
    std::vector<std::u16string> texts;
    std::vector<std::string> cancels;
    int show_tip(const std::u16string& text, const std::string& confirm,
                 const std::string& cancel) override {
        EXPECT_EQ(confirm, "确定");
        texts.push_back(text);
        cancels.push_back(cancel);
        return answer;
    }
};

TEST(VersionTest, DottedNumbersComparePartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.0.10", "1.0.9", 1}, {"1.0.9", "1.0.10", -1},
        {"1.0.9", "1.0.9", 0},  {"2.0", "1.99.99", 1},
        {"1.0", "1.0.1", -1},   {"01.2", "1.2", 0},
        {"", "1.0", -1},        {"", "", 0},
        {"1.0.b", "1.0.A", 1},  {"1.0.RC", "1.0.rc", 0},
        {"1.10a", "1.9a", -1},  {"99999999999999999999.1", "2.1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core::compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}

    void SetUp() override {
        svctest::set_client_settings(svctest::pki().ca_cert, "20", "30");
        ASSERT_TRUE(service.start());
        package = "#!/bin/sh\necho \"$@\" > '" + box.root() + "started'\n";
        service.serve_file("/pkg", peer::FileScript{200, 0, package, false});
        updater.start_package = [this](const std::string& program,
                                       const std::vector<std::string>& args, pid_t* pid) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            const std::uint32_t rc = plat::spawn_process(argv, pid);
            if (rc == 0) {
                int status = 0;
                waitpid(*pid, &status, 0);
            }
            return rc;
        };
        updater.end_program = [this] { ++ended; };
    }
    void TearDown() override { svctest::set_client_settings(""); }

    AppUpdate offer(const std::string& version, bool force, const std::string& md5) {
        AppUpdate u;
        u.common_version = version;
        u.common_force_update = force;
        u.common_url = service.base_url() + "/pkg";
        u.common_app_md5 = md5;
        return u;
    }
    std::string md5() {
        clienttest::write_file(box.root() + "ref", package);
        return core::file_md5(box.root() + "ref");
    }
    std::string started() { return clienttest::read_file(box.root() + "started"); }
    std::size_t downloads() { return service.requests().size(); }

    clienttest::HomeBox box;
    peer::ServicePeer service;
    std::string package;
    FakeDialog dialog;
    std::string down = box.root() + "data/ves_tor_ila/down_load";
    AppUpdater updater{dialog, down, "1.0.9"};
    int ended = 0;
};

TEST_F(UpdateTest, AcceptedUpdateDownloadsChecksStartsAndEnds) {
    test_log::LogMark mark;
    updater.check_update(offer("1.0.10", false, md5()));
    ASSERT_EQ(dialog.texts.size(), 1u);
    EXPECT_EQ(dialog.texts[0], u"检测到新版本，是否升级？");
    EXPECT_EQ(dialog.cancels[0], "取消");
    EXPECT_TRUE(mark.has("UpdateClient local_ver:1.0.9 new_version:1.0.10 force_update:false"));
    const std::string pkg = down + "/ves_tor_ila_pk.exe";
    EXPECT_EQ(updater.package_path(), pkg);
    EXPECT_EQ(clienttest::read_file(pkg), package);
    struct stat st {};
    ASSERT_EQ(stat(pkg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(started(), "/SILENT\n");
    EXPECT_EQ(ended, 1);
}

TEST_F(UpdateTest, NothingOfferedOrDeclined) {
    for (const char* version : {"1.0.9", "1.0.8", "", "1.0"})
        updater.check_update(offer(version, true, md5()));
    EXPECT_TRUE(dialog.texts.empty());
    dialog.answer = 2;  // the cancel button
    updater.check_update(offer("1.1", false, md5()));
    EXPECT_EQ(dialog.texts.size(), 1u);
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(std::filesystem::is_directory(down)) << "the folder is made first";
}

TEST_F(UpdateTest, ForcedUpdate) {
    // Declined: the program ends, nothing is downloaded.
    dialog.answer = 0;
    updater.check_update(offer("2.0", true, md5()));
    ASSERT_EQ(dialog.texts.size(), 1u);
    EXPECT_EQ(dialog.texts[0], u"检测到新版本即将升级!");
    EXPECT_EQ(dialog.cancels[0], "");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(downloads(), 0u);

    // Accepted but the download fails: start-up goes on.
    dialog.answer = 1;
    service.serve_file("/pkg", peer::FileScript{404, 0, "", false});
    test_log::LogMark mark;
    updater.check_update(offer("2.0", true, md5()));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(mark.has("fatal error，download " + updater.package_path() +
                         " file fail, url=" + service.base_url() + "/pkg, lasterror="));
    EXPECT_FALSE(clienttest::exists(updater.package_path()));
}

TEST_F(UpdateTest, Md5MismatchKeepsThePackageForTheNextAttempt) {
    std::filesystem::create_directories(down);  // check_update makes it
    test_log::LogMark mark;
    updater.Update(service.base_url() + "/pkg", "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(
        mark.has("fatal error，the installer software md5 error！update md5:"
                 "0123456789abcdef0123456789abcdef  local mad5:" +
                 md5()));
    EXPECT_FALSE(clienttest::exists(box.root() + "started")) << "never started unchecked";
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(clienttest::exists(updater.package_path()));
    // An empty MD5 never matches.
    updater.Update(service.base_url() + "/pkg", "");
    EXPECT_FALSE(clienttest::exists(box.root() + "started"));

    // Next attempt with the right MD5 (other letter case): no new download.
    const std::size_t before = downloads();
    std::string upper = md5();
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    updater.Update(service.base_url() + "/pkg", upper);
    EXPECT_EQ(downloads(), before);
    EXPECT_EQ(started(), "/SILENT\n");
    EXPECT_EQ(ended, 1);
}

TEST_F(UpdateTest, DownloadCutShortNeverStandsUnderThePackageName) {
    // An old package that does not match goes; the new one is cut short.
    clienttest::write_file(updater.package_path(), "old package");
    service.serve_file("/pkg", peer::FileScript{200, 0, package + std::string(60000, '#'), true});
    test_log::LogMark mark;
    updater.Update(service.base_url() + "/pkg", md5());
    EXPECT_TRUE(mark.has("fatal error，download " + updater.package_path() + " file fail"));
    EXPECT_FALSE(clienttest::exists(updater.package_path()));
    for (const auto& e : std::filesystem::directory_iterator(down))
        ADD_FAILURE() << "left in the download folder: " << e.path();
    EXPECT_FALSE(clienttest::exists(box.root() + "started"));
    EXPECT_EQ(ended, 0);

    // The next attempt gets the whole package.
    service.serve_file("/pkg", peer::FileScript{200, 0, package, false});
    updater.Update(service.base_url() + "/pkg", md5());
    EXPECT_EQ(started(), "/SILENT\n");
    EXPECT_EQ(ended, 1);
}

TEST_F(UpdateTest, SpecificVersionListAndRefusedSources) {
    AppUpdate u = offer("1.0.9", false, md5());
    u.specific_client_version_array = {"0.9", "1.0.9-BETA", "1.0.9"};
    u.specific_version = "1.5";
    u.specific_url = "http://update.example/pkg";  // plain http to another host
    u.specific_app_md5 = md5();
    AppUpdater beta(dialog, down, "1.0.9-beta");
    beta.end_program = [this] { ++ended; };
    test_log::LogMark mark;
    beta.check_update(u);
    EXPECT_TRUE(mark.has("specific version update"));
    EXPECT_TRUE(mark.has("UpdateClient local_ver:1.0.9-beta new_version:1.5 force_update:false"));
    EXPECT_EQ(dialog.texts.size(), 1u);
    EXPECT_TRUE(mark.has("file fail, url=http://update.example/pkg, lasterror=5"));
    for (const char* url : {"ftp://127.0.0.1/pkg", "file:///bin/sh", "https:///pkg"}) {
        updater.Update(url, md5());
        EXPECT_TRUE(mark.has(std::string("url=") + url + ", lasterror=5")) << url;
    }
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(ended, 0);
}

TEST_F(UpdateTest, DownloadFollowsRedirectsOverHttpsOnly) {
    // Three hops of three kinds: a path, a whole address, a relative name.
    service.serve_redirect("/r1", 302, "/r2");
    service.serve_redirect("/r2", 301, service.base_url() + "/sub/r3");
    service.serve_redirect("/sub/r3", 307, "pkg");
    service.serve_file("/sub/pkg", peer::FileScript{200, 0, package, false});
    // Plain http is followed to this machine only.
    peer::ServicePeer plain(false, "", "");
    ASSERT_TRUE(plain.start());
    plain.serve_file("/pkg", peer::FileScript{200, 0, package, false});
    service.serve_redirect("/to-loopback-http", 302, plain.base_url() + "/pkg");
    service.serve_redirect("/to-remote-http", 302, "http://update.example/pkg");
    service.serve_redirect("/loop", 302, "/loop");
    const std::string pkg = down + "/ves_tor_ila_pk.exe";
    std::filesystem::create_directories(down);

    struct Case {
        const char* path;
        bool started;
        const char* log_text;
    } cases[] = {
        {"/r1", true, nullptr},
        {"/to-loopback-http", true, nullptr},
        {"/to-remote-http", false,
         "error: redirect to http://update.example/pkg refused: only https"},
        {"/loop", false, "error: more than 5 redirects"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(pkg);
        std::filesystem::remove(box.root() + "started");
        ended = 0;
        test_log::LogMark mark;
        updater.Update(service.base_url() + c.path, md5());
        EXPECT_EQ(ended, c.started ? 1 : 0) << c.path << "\n" << mark.since();
        EXPECT_EQ(clienttest::exists(box.root() + "started"), c.started) << c.path;
        if (c.log_text != nullptr) {
            EXPECT_TRUE(mark.has(c.log_text)) << c.path << "\n" << mark.since();
            EXPECT_TRUE(mark.has("fatal error，download " + pkg)) << c.path;
            EXPECT_FALSE(clienttest::exists(pkg)) << c.path;
        }
    }
    std::size_t loops = 0;
    for (const peer::Recorded& r : service.requests())
        loops += r.path == "/loop";
    EXPECT_EQ(loops, 6u) << "the first request and five redirects";
}

TEST_F(UpdateTest, UnusableDownloadFolderSkipsTheCheck) {
    clienttest::write_file(box.root() + "file", "x");
    AppUpdater blocked(dialog, box.root() + "file/down_load", "1.0");
    test_log::LogMark mark;
    blocked.check_update(offer("9.0", true, md5()));
    EXPECT_TRUE(mark.has("create download floader fail! path=" + box.root() + "file/down_load"));
    EXPECT_TRUE(dialog.texts.empty());
}

}  // namespace
