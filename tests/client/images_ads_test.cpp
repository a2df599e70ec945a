// Game pictures and advertisement pictures from the local HTTPS service:
// names and addresses, MD5 checks, what is posted, what the slots offer, the
// click action and the monthly clearing.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "tests/client/client_support.h"
#include "tests/peers/service/service_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture_fixtures.h"
#include "tests/svc/svc_test_support.h"
#include "uikit/decode_pool.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"

namespace {

// A picture's bytes as the service sends them: a real 2 x 2 JPEG whose
// comment segment holds the text (the downloads take only picture types,
// told by their first bytes, and the size check reads the JPEG's markers).
std::string pic(const std::string& text) {
    static const std::string small = pictures::jpeg(2, 2);
    std::string out = small.substr(0, 2);  // the start of image
    out += std::string("\xff\xfe", 2);
    pictures::put_be16(out, static_cast<std::uint32_t>(text.size() + 2));
    return out + text + small.substr(2);
}

struct Collect : core::MainWindowPoster {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<core::GameImgTask>> done;
    std::vector<std::string> removed;  // WM_PICTURE_REMOVED's paths
    bool post(std::uint32_t message, std::int64_t,
              std::unique_ptr<core::MessagePayload> p) override {
        std::lock_guard<std::mutex> lock(mu);
        if (message == core::WM_PICTURE_REMOVED) {
            auto* r = dynamic_cast<core::RemovedPicture*>(p.get());
            removed.push_back(r != nullptr ? r->path : "(no path)");
            return true;
        }
        EXPECT_EQ(message, core::WM_GAME_IMAGE_READY);
        done.emplace_back(static_cast<core::GameImgTask*>(p.release()));
        cv.notify_all();
        return true;
    }
    bool wait(std::size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return done.size() >= n; });
    }
};

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}
    void SetUp() override {
        svctest::set_client_settings(svctest::pki().ca_cert, "20", "30");
        ASSERT_TRUE(service.start());
    }
    void TearDown() override { svctest::set_client_settings(""); }
    std::string md5_of(const std::string& bytes) {
        clienttest::write_file(box.root() + "ref", bytes);
        return core::file_md5(box.root() + "ref");
    }
    std::size_t requests_for(const std::string& path) {
        std::size_t n = 0;
        for (const peer::Recorded& r : service.requests())
            n += r.path == path;
        return n;
    }

    clienttest::HomeBox box;
    peer::ServicePeer service;
};

using GameImageTest = ServiceTest;

TEST_F(GameImageTest, PicturesAreFetchedCheckedAndAnnounced) {
    const std::string img = box.root() + "img", down = box.root() + "down";
    std::filesystem::create_directories(down);
    service.serve_file("/img/card/123.jpeg", peer::FileScript{200, 0, pic("card-123"), false});
    service.serve_file("/img/acc_bk/123_acc_bk.jpeg",
                       peer::FileScript{200, 0, pic("bk-123"), false});
    service.serve_file("/img/card/7.jpeg", peer::FileScript{200, 0, pic("card-7"), false});
    service.serve_file("/img/acc_bk/7_acc_bk.jpeg",
                       peer::FileScript{200, 0, pic(std::string(50000, 'b')), true});  // cut short
    // 8: a card already on disk and up to date; a background that does not match.
    clienttest::write_file(img + "/card/8.jpeg", pic("card-8"));
    service.serve_file("/img/acc_bk/8_acc_bk.jpeg",
                       peer::FileScript{200, 0, pic("bk-8 bad"), false});

    Collect posted;
    test_log::LogMark mark;
    {
        core::GameImgMgr mgr;
        mgr.set_poster(&posted);
        mgr.vInit(img, down, service.base_url() + "/img/");
        EXPECT_EQ(mgr.card_folder, img + "/card");
        EXPECT_EQ(mgr.bk_url, service.base_url() + "/img/acc_bk");
        model::GameInfo g123, g7, g8;
        g123.game_id = 123;
        g123.card_image_md5 = "";  // no digest: always fetched
        g123.acc_bk_image_md5 = md5_of(pic("bk-123"));
        g7.game_id = 7;
        g8.game_id = 8;
        std::string upper = md5_of(pic("card-8"));
        for (char& c : upper)
            c = static_cast<char>(toupper(c));
        g8.card_image_md5 = upper;
        g8.acc_bk_image_md5 = md5_of(pic("bk-8 good"));
        mgr.add_img_task(g123);
        mgr.add_img_task(g123);  // a second card of the same game
        mgr.add_img_task(g7);
        mgr.add_img_task(g8);
        ASSERT_TRUE(posted.wait(3));
        // Let the failing jobs finish too.
        for (int i = 0; i < 1200 && (!mark.has("7_acc_bk.jpeg！") || !mark.has("local md5:")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::set<std::pair<int, int>> got;
    for (const auto& t : posted.done)
        got.insert({t->game_id, t->kind});
    EXPECT_EQ(got, (std::set<std::pair<int, int>>{{123, 0}, {123, 1}, {7, 0}}));
    EXPECT_EQ(clienttest::read_file(img + "/card/123.jpeg"), pic("card-123"));
    EXPECT_EQ(clienttest::read_file(img + "/acc_bk/123_acc_bk.jpeg"), pic("bk-123"));
    EXPECT_EQ(clienttest::read_file(img + "/card/7.jpeg"), pic("card-7"));
    EXPECT_FALSE(clienttest::exists(img + "/acc_bk/7_acc_bk.jpeg")) << "never a partial picture";
    EXPECT_FALSE(clienttest::exists(img + "/acc_bk/8_acc_bk.jpeg")) << "never a wrong picture";
    EXPECT_EQ(requests_for("/img/card/123.jpeg"), 1u);
    EXPECT_EQ(requests_for("/img/card/8.jpeg"), 0u) << "up to date";
    EXPECT_TRUE(mark.has("fatal error，download image file fail, url=" + service.base_url() +
                         "/img/acc_bk/7_acc_bk.jpeg！"));
    EXPECT_TRUE(mark.has("fatal error，image md5 error！url=" + service.base_url() +
                         "/img/acc_bk/8_acc_bk.jpeg"));
    for (const auto& e : std::filesystem::directory_iterator(down))
        ADD_FAILURE() << "left in the download folder: " << e.path();
}

// A picture that failed for want of the service (a 503, an answer cut short)
// is asked again once it answers, once; one the service refused (404) is not.
TEST_F(GameImageTest, UnansweredPicturesAreAskedAgainOnce) {
    const std::string img = box.root() + "img", down = box.root() + "down";
    std::filesystem::create_directories(down);
    service.serve_file("/img/card/40.jpeg", peer::FileScript{503, 0, "busy", false});
    service.serve_file("/img/acc_bk/40_acc_bk.jpeg",
                       peer::FileScript{200, 0, pic(std::string(50000, 'c')), true});
    service.serve_file("/img/card/41.jpeg", peer::FileScript{404, 0, "gone", false});
    service.serve_file("/img/acc_bk/41_acc_bk.jpeg", peer::FileScript{200, 0, pic("bk-41"), false});
    Collect posted;
    test_log::LogMark mark;
    core::GameImgMgr mgr;
    mgr.set_poster(&posted);
    mgr.vInit(img, down, service.base_url() + "/img/");
    model::GameInfo g40, g41;
    g40.game_id = 40;
    g41.game_id = 41;
    mgr.add_img_task(g40);
    mgr.add_img_task(g41);
    ASSERT_TRUE(posted.wait(1));
    // Every failure recorded (each is logged once it is kept).
    for (int i = 0;
         i < 1200 && !(mark.has("/img/card/40.jpeg！") &&
                       mark.has("/img/acc_bk/40_acc_bk.jpeg！") && mark.has("/img/card/41.jpeg！"));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    service.serve_file("/img/card/40.jpeg", peer::FileScript{200, 0, pic("card-40"), false});
    service.serve_file("/img/acc_bk/40_acc_bk.jpeg", peer::FileScript{200, 0, pic("bk-40"), false});
    service.serve_file("/img/card/41.jpeg", peer::FileScript{200, 0, pic("card-41"), false});
    EXPECT_EQ(mgr.retry_unanswered(), 2u);
    ASSERT_TRUE(posted.wait(3));
    EXPECT_EQ(clienttest::read_file(img + "/card/40.jpeg"), pic("card-40"));
    EXPECT_EQ(clienttest::read_file(img + "/acc_bk/40_acc_bk.jpeg"), pic("bk-40"));
    EXPECT_EQ(mgr.retry_unanswered(), 0u) << "fetched: not again";
    EXPECT_EQ(requests_for("/img/card/40.jpeg"), 2u);
    EXPECT_EQ(requests_for("/img/card/41.jpeg"), 1u) << "a refusal is not asked again";
    EXPECT_FALSE(clienttest::exists(img + "/card/41.jpeg"));
}

TEST(GameImageNames, NamesAndFolders) {
    EXPECT_EQ(core::card_img_name(123), "123.jpeg");
    EXPECT_EQ(core::card_img_name(-5), "-5.jpeg");
    clienttest::HomeBox box;
    clienttest::write_file(box.root() + "file", "x");
    test_log::LogMark mark;
    core::GameImgMgr mgr;
    mgr.vInit(box.root() + "file/img", box.root(), "https://img.test/base");
    EXPECT_EQ(mgr.card_url, "https://img.test/base/card");
    EXPECT_TRUE(mark.has("error create dir：" + box.root() + "file/img/card"));
    EXPECT_TRUE(mark.has("error create dir：" + box.root() + "file/img/acc_bk"));
}

// Pictures behind a redirect (a picture server sends its files elsewhere)
// are fetched as the system's download fetched them: https, or plain http
// to this machine only.
TEST_F(GameImageTest, PicturesFollowRedirects) {
    const std::string img = box.root() + "img";
    const std::string down = box.root() + "down";
    std::filesystem::create_directories(down);
    service.serve_file("/cdn/9.jpeg", peer::FileScript{200, 0, pic("card-9"), false});
    service.serve_redirect("/img/card/9.jpeg", 302, "/cdn/9.jpeg");
    service.serve_redirect("/img/acc_bk/9_acc_bk.jpeg", 302, "http://cdn.example/9.jpeg");
    service.serve_file("/cdn/r.png", peer::FileScript{200, 0, pic("ad-r"), false});
    service.serve_redirect("/ad/r.png", 301, service.base_url() + "/cdn/r.png");

    Collect posted;
    test_log::LogMark mark;
    {
        core::GameImgMgr mgr;
        mgr.set_poster(&posted);
        mgr.vInit(img, down, service.base_url() + "/img");
        model::GameInfo g9;
        g9.game_id = 9;
        mgr.add_img_task(g9);
        ASSERT_TRUE(posted.wait(1));
        for (int i = 0; i < 1200 && !mark.has("9_acc_bk.jpeg！"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(clienttest::read_file(img + "/card/9.jpeg"), pic("card-9"));
    EXPECT_TRUE(mark.has("redirect to http://cdn.example/9.jpeg refused")) << mark.since();
    EXPECT_FALSE(clienttest::exists(img + "/acc_bk/9_acc_bk.jpeg"));

    core::AdMgr ads(box.root() + "ad_img");
    ads.update_ad({core::AdGroup{"game_acc_ad", {core::AdUnit{service.base_url() + "/ad/r.png"}}}});
    EXPECT_EQ(clienttest::read_file(box.root() + "ad_img/r.png"), pic("ad-r"));
}

// Runs in a child process; its exit code says what it saw. Folders below
// /proc cannot be made, so the child leaves nothing behind.
void init_images_without_threads() {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
        _exit(3);
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        _exit(4);
    core::GameImgMgr mgr;
    mgr.vInit("/proc/vestorila-none/img", "/proc/vestorila-none/down", "https://img.test/");
    model::GameInfo g;
    g.game_id = 3;
    mgr.add_img_task(g);
    _exit(mgr.card_folder == "/proc/vestorila-none/img/card" ? 0 : 5);
}

// A user at the limit of processes cannot start the workers: the start-up
// goes on without them rather than ending the program.
TEST(GameImageThreads, WorkersThatCannotStartEndNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(init_images_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GameImageTest, NoBaseFolderSetsNothingUp) {
    service.serve_file("/img/card/5.jpeg", peer::FileScript{200, 0, pic("card-5"), false});
    model::GameInfo g5;
    g5.game_id = 5;
    const std::string down = box.root() + "down";
    std::filesystem::create_directories(down);
    // Without an image folder (or a download folder) the folders would be
    // "/card" and "/acc_bk", made at the root when the program runs as root.
    const std::pair<std::string, std::string> cases[] = {{"", down}, {box.root() + "img", ""}};
    for (const auto& [img, dl] : cases) {
        test_log::LogMark mark;
        Collect posted;
        {
            core::GameImgMgr mgr;
            mgr.set_poster(&posted);
            mgr.vInit(img, dl, service.base_url() + "/img");
            EXPECT_EQ(mgr.card_folder, "") << img << "|" << dl;
            EXPECT_EQ(mgr.bk_folder, "") << img << "|" << dl;
            mgr.add_img_task(g5);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_TRUE(posted.done.empty());
        EXPECT_TRUE(mark.has("game images are not fetched")) << mark.since();
        EXPECT_FALSE(mark.has("error create dir")) << mark.since();
    }
    EXPECT_EQ(requests_for("/img/card/5.jpeg"), 0u);
    EXPECT_FALSE(clienttest::exists(box.root() + "img/card"));
}

using AdTest = ServiceTest;

core::AdUnit unit(const std::string& image, int action = 0, const std::string& url = "") {
    core::AdUnit u;
    u.image_url = image;
    u.action_type = action;
    u.url = url;
    return u;
}

// A 1 x 1 PNG picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
    "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41"
    "\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80\x5a\x34\x7d\x6b\x00\x00"
    "\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

TEST_F(AdTest, PicturesDownloadedOnceAndOfferedWhenOnDisk) {
    const std::string folder = box.root() + "data/ves_tor_ila/ad_img";
    service.serve_file("/ad/a.png", peer::FileScript{200, 0, kPng, false});
    service.serve_file("/ad/b.png", peer::FileScript{200, 0, pic(std::string(40000, 'b')), true});
    const std::string a = service.base_url() + "/ad/a.png";
    const std::string b = service.base_url() + "/ad/b.png";
    core::AdMgr mgr(folder);
    EXPECT_EQ(mgr.get_ad_img_path(a), folder + "/a.png");
    EXPECT_EQ(mgr.get_ad_img_path("plain.png"), folder + "/plain.png");
    EXPECT_EQ(mgr.get_ad_img_path("https://x.test/dir/"), "");
    EXPECT_EQ(mgr.get_ad_img_path("https://x.test/.."), "");

    core::AdGroup popup{"main_popup_ad", {unit(a, 2, "https://site.test/"), unit(b)}};
    core::AdGroup home{"game_acc_ad", {unit(b), unit(a, 1, "https://page.test/")}};
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;
    mid.tm_hour = 12;
    test_log::LogMark mark;
    mgr.update_ad({popup, home}, std::mktime(&mid));
    EXPECT_EQ(requests_for("/ad/a.png"), 1u) << "one download per distinct picture";
    EXPECT_TRUE(mark.has("fatal error. download file fail, url=" + b + "! error:"));
    EXPECT_FALSE(clienttest::exists(folder + "/b.png"));

    // Offered once it has been decoded (on the decoding pool).
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    const std::vector<core::AdUnit> shown = mgr.get_ad("game_acc_ad");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].image_url, folder + "/a.png");
    EXPECT_EQ(shown[0].url, "https://page.test/");
    EXPECT_EQ(mgr.get_ad("main_popup_ad").size(), 1u);
    EXPECT_TRUE(mgr.get_ad("other").empty());

    // A later start: pictures on disk are not fetched again; on the first of
    // a month the folder is cleared (dot-names stay) and fetched anew.
    mgr.update_ad({popup}, std::mktime(&mid));
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    EXPECT_EQ(requests_for("/ad/a.png"), 1u);
    std::tm first = mid;
    first.tm_mday = 1;
    clienttest::write_file(folder + "/old/x.png", "x");
    mgr.update_ad({popup}, std::mktime(&first));
    EXPECT_EQ(requests_for("/ad/a.png"), 2u);
    EXPECT_FALSE(clienttest::exists(folder + "/old"));
    clienttest::write_file(folder + "/.keep", "k");
    mgr.update_ad({popup}, std::mktime(&first));
    EXPECT_TRUE(clienttest::exists(folder + "/.keep"));
    EXPECT_TRUE(clienttest::exists(folder + "/a.png")) << "not cleared: the folder stayed";

    // A damaged copy (cut, or not a picture) is removed and fetched again;
    // one that cannot be fetched is removed all the same (the next start
    // asks again).
    for (const std::string& damage : {kPng.substr(0, 30), std::string("not a picture")}) {
        clienttest::write_file(folder + "/a.png", damage);
        const std::size_t before = requests_for("/ad/a.png");
        mgr.update_ad({popup}, std::mktime(&mid));
        ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
        EXPECT_EQ(requests_for("/ad/a.png"), before + 1);
        EXPECT_EQ(clienttest::read_file(folder + "/a.png"), kPng);
    }
    clienttest::write_file(folder + "/b.png", "damaged");
    const std::size_t before = requests_for("/ad/b.png");
    mgr.update_ad({home}, std::mktime(&mid));
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    EXPECT_EQ(requests_for("/ad/b.png"), before + 1);
    EXPECT_FALSE(clienttest::exists(folder + "/b.png"));
    ASSERT_EQ(mgr.get_ad("game_acc_ad").size(), 1u);
    EXPECT_EQ(mgr.get_ad("game_acc_ad")[0].image_url, folder + "/a.png");
}

// The process's threads now.
int process_threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

struct CountChecked : core::MainWindowPoster {
    std::atomic<int> checked{0};
    bool post(std::uint32_t message, std::int64_t, std::unique_ptr<core::MessagePayload>) override {
        EXPECT_EQ(message, core::WM_AD_PICTURES_CHANGED);
        ++checked;
        return true;
    }
};

// Many kept pictures, each slow to decode (a progressive JPEG of many
// scans): the start does not wait for their check (one thread each held it
// for minutes), they are checked on the decoding pool a few at a time, and
// each is offered, and announced, once its check has passed.
TEST_F(AdTest, KeptPicturesAreCheckedOnThePoolNotWaitedFor) {
    const std::string folder = box.root() + "data/ves_tor_ila/ad_img";
    const std::string slow = pictures::jpeg_scans(1024, 1024, 40);
    core::AdGroup home{"game_acc_ad", {}};
    for (int i = 0; i < 50; ++i) {
        const std::string name = "kept" + std::to_string(i) + ".jpg";
        clienttest::write_file(folder + "/" + name, slow);
        home.ad_unit_list.push_back(unit(service.base_url() + "/ad/" + name));
    }
    core::AdMgr mgr(folder);
    CountChecked posted;
    mgr.set_poster(&posted);
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;

    // The service's threads start a moment after it: counted once settled.
    int before = process_threads();
    for (int i = 0, still = 0; i < 200 && still < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = process_threads();
        still = now == before ? still + 1 : 0;
        before = now;
    }
    std::atomic<bool> done{false};
    std::atomic<int> most{before};
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most.load(), process_threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    mgr.update_ad({home}, std::mktime(&mid));
    const std::size_t unchecked = mgr.unchecked();
    const std::size_t offered = mgr.get_ad("game_acc_ad").size();
    EXPECT_GE(unchecked, 40u) << "the start waited for the checks";
    EXPECT_EQ(offered + unchecked, 50u) << "a picture not checked yet is offered";
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(300)));
    done = true;
    sampler.join();
    EXPECT_EQ(mgr.unchecked(), 0u);
    EXPECT_EQ(mgr.get_ad("game_acc_ad").size(), 50u);
    EXPECT_EQ(posted.checked.load(), 50);
    // The sampler's own thread, and the pool's.
    EXPECT_LE(most.load(), before + 1 + uikit::DecodePool::kThreads)
        << "threads during the checks, " << before << " before";
    EXPECT_EQ(requests_for("/ad/kept0.jpg"), 0u);
}

// An advertisement picture that failed for want of the service is fetched
// again when it answers, once; one it refused is not.
TEST_F(AdTest, UnansweredPicturesAreFetchedAgainOnce) {
    const std::string folder = box.root() + "data/ves_tor_ila/ad_img";
    service.serve_file("/ad/a.png", peer::FileScript{502, 0, "bad gateway", false});
    service.serve_file("/ad/b.png", peer::FileScript{404, 0, "gone", false});
    const std::string a = service.base_url() + "/ad/a.png";
    const std::string b = service.base_url() + "/ad/b.png";
    core::AdMgr mgr(folder);
    core::AdGroup popup{"main_popup_ad", {unit(a), unit(b)}};
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;
    mgr.update_ad({popup}, std::mktime(&mid));
    EXPECT_TRUE(mgr.get_ad("main_popup_ad").empty());

    service.serve_file("/ad/a.png", peer::FileScript{200, 0, kPng, false});
    service.serve_file("/ad/b.png", peer::FileScript{200, 0, kPng, false});
    EXPECT_EQ(mgr.retry_unanswered(), 1u);
    EXPECT_EQ(clienttest::read_file(folder + "/a.png"), kPng);
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    ASSERT_EQ(mgr.get_ad("main_popup_ad").size(), 1u);
    EXPECT_EQ(mgr.retry_unanswered(), 0u);
    EXPECT_EQ(requests_for("/ad/a.png"), 2u);
    EXPECT_EQ(requests_for("/ad/b.png"), 1u) << "a refusal is not asked again";
}

// Pictures larger than any window shows (a 40000 x 2 strip that crashed the
// painting, a 12000 x 12000 square that took a gigabyte) are not kept: a
// download is removed before anything decodes it, a copy an earlier run
// kept is removed, and each is fetched once per start, never in a loop.
TEST_F(AdTest, OversizedPicturesAreRemovedAndNotOffered) {
    const std::string folder = box.root() + "data/ves_tor_ila/ad_img";
    const std::string strip = pictures::png(40000, 2);
    service.serve_file("/ad/strip.png", peer::FileScript{200, 0, strip, false});
    service.serve_file("/ad/square.png",
                       peer::FileScript{200, 0, pictures::png(12000, 12000), false});
    service.serve_file("/ad/fine.png", peer::FileScript{200, 0, pictures::png(520, 320), false});
    const std::string base = service.base_url() + "/ad/";
    core::AdMgr mgr(folder);
    core::AdGroup popup{
        "main_popup_ad",
        {unit(base + "strip.png"), unit(base + "square.png"), unit(base + "fine.png")}};
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;
    test_log::LogMark mark;
    mgr.update_ad({popup}, std::mktime(&mid));
    EXPECT_FALSE(clienttest::exists(folder + "/strip.png"));
    EXPECT_FALSE(clienttest::exists(folder + "/square.png"));
    EXPECT_TRUE(clienttest::exists(folder + "/fine.png"));
    EXPECT_TRUE(mark.has("picture " + folder +
                         "/strip.png of 40000 x 2 pixels is larger than any "
                         "window shows: removed"))
        << mark.since();
    EXPECT_TRUE(mark.has("of 12000 x 12000 pixels is larger than any window shows: removed"));
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    const std::vector<core::AdUnit> shown = mgr.get_ad("main_popup_ad");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].image_url, folder + "/fine.png");
    EXPECT_EQ(requests_for("/ad/strip.png"), 1u);

    // The next start asks once more; one an earlier run kept is removed and
    // asked for once.
    mgr.update_ad({popup}, std::mktime(&mid));
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    EXPECT_EQ(requests_for("/ad/strip.png"), 2u);
    clienttest::write_file(folder + "/strip.png", strip);
    mgr.update_ad({popup}, std::mktime(&mid));
    ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
    EXPECT_EQ(requests_for("/ad/strip.png"), 3u);
    EXPECT_FALSE(clienttest::exists(folder + "/strip.png"));
    EXPECT_EQ(requests_for("/ad/fine.png"), 1u);
}

// An RGB PNG whose header says width x height and whose data holds
// data_width x data_height rows of a pattern, the compressed stream cut to
// keep of its bytes; the chunks always hold together.
std::string rgb_png(std::uint32_t width, std::uint32_t height, std::uint32_t data_width,
                    std::uint32_t data_height, double keep = 1.0) {
    std::string raw;
    for (std::uint32_t y = 0; y < data_height; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < data_width * 3; ++x)
            raw += static_cast<char>((x * 7 + y) & 255);
    }
    uLongf size = compressBound(raw.size());
    std::string data(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(data.data()), &size,
                        reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9),
              Z_OK);
    data.resize(static_cast<std::size_t>(static_cast<double>(size) * keep));
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    pictures::put_be32(ihdr, width);
    pictures::put_be32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    pictures::png_chunk(out, "IHDR", ihdr);
    pictures::png_chunk(out, "IDAT", data);
    pictures::png_chunk(out, "IEND", "");
    return out;
}

// A 16 x 16 GIF whose image data declares an LZW code size of 12 bits (at
// most 11 exist): its blocks hold together, the decoder refuses it.
std::string gif_bad_lzw() {
    std::string out("GIF89a\x10\x00\x10\x00\x80\x00\x00", 13);
    out += std::string(6, '\0');  // two colours
    out += std::string(",\0\0\0\0\x10\0\x10\0\0\x0c\x0a", 12);
    out += std::string(10, '\0');
    return out + std::string("\0;", 2);
}

// A picture whose header and blocks hold together but that does not decode
// (its data cut short, a header that lies about the size, a GIF the decoder
// refuses) is treated as one refused by its header: a kept copy is removed
// and not offered (so no empty pop-up opens), fetched once more, and that
// copy, refused again, removed too; the next start asks once more, and a
// mended picture is offered.
TEST_F(AdTest, UndecodablePicturesAreRemovedNotOfferedAndFetchedAtTheNextStart) {
    const std::string folder = box.root() + "data/ves_tor_ila/ad_img";
    const struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut.png", rgb_png(80, 45, 80, 45, 0.5)},
        {"taller.png", rgb_png(800, 450, 80, 45)},
        {"wider.png", rgb_png(81, 45, 80, 45)},
        {"lzw.gif", gif_bad_lzw()},
    };
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        const std::string remote = std::string("/ad/") + c.name;
        EXPECT_EQ(uikit::picture_size(c.bytes).refused, nullptr) << "refused by its header";
        clienttest::write_file(path, c.bytes);
        service.serve_file(remote, peer::FileScript{200, 0, c.bytes, false});
        const std::string settings = box.root() + "settings";
        core::UserDataStore store([settings] { return settings; });
        std::vector<model::GameInfo> library(1);
        library[0].game_id = 1;
        store.set_acc_game_list(library);
        CountChecked posted;
        core::AdMgr mgr(folder);
        mgr.set_poster(&posted);
        core::AdGroup popup{"main_popup_ad", {unit(service.base_url() + remote)}};
        test_log::LogMark mark;
        mgr.update_ad({popup}, std::mktime(&mid));
        EXPECT_FALSE(mgr.take_popup_ad(store)) << "offered before its check";
        ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
        EXPECT_FALSE(mgr.take_popup_ad(store));
        EXPECT_FALSE(clienttest::exists(path));
        EXPECT_EQ(requests_for(remote), 1u) << "fetched once more, not in a loop";
        EXPECT_EQ(mark.count("picture " + path + " does not decode: removed"), 2u) << mark.since();
        EXPECT_EQ(posted.checked.load(), 0);

        // The next start asks once more; mended, it is offered and told.
        mgr.update_ad({popup}, std::mktime(&mid));
        ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
        EXPECT_EQ(requests_for(remote), 2u);
        EXPECT_FALSE(clienttest::exists(path));
        const std::string good =
            std::string(c.name).ends_with(".gif") ? pictures::gif_frames(16, 16, 1) : kPng;
        service.serve_file(remote, peer::FileScript{200, 0, good, false});
        mgr.update_ad({popup}, std::mktime(&mid));
        ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));
        EXPECT_EQ(requests_for(remote), 3u);
        const std::optional<core::AdUnit> shown = mgr.take_popup_ad(store);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->image_url, path);
        EXPECT_EQ(posted.checked.load(), 1);
    }
}

TEST_F(GameImageTest, OversizedPicturesAreNeitherKeptNorAnnounced) {
    const std::string img = box.root() + "img", down = box.root() + "down";
    std::filesystem::create_directories(down);
    const std::string strip = pictures::png(40000, 2);
    service.serve_file("/img/card/9.jpeg", peer::FileScript{200, 0, strip, false});
    service.serve_file("/img/acc_bk/9_acc_bk.jpeg",
                       peer::FileScript{200, 0, pictures::png(800, 450), false});
    // An oversized card an earlier run kept under the catalogue's digest.
    clienttest::write_file(img + "/card/10.jpeg", strip);
    service.serve_file("/img/card/10.jpeg", peer::FileScript{200, 0, strip, false});
    service.serve_file("/img/acc_bk/10_acc_bk.jpeg", peer::FileScript{404, 0, "", false});
    Collect posted;
    test_log::LogMark mark;
    {
        core::GameImgMgr mgr;
        mgr.set_poster(&posted);
        mgr.vInit(img, down, service.base_url() + "/img/");
        model::GameInfo g9, g10;
        g9.game_id = 9;
        g10.game_id = 10;
        g10.card_image_md5 = md5_of(strip);
        mgr.add_img_task(g9);
        mgr.add_img_task(g10);
        ASSERT_TRUE(posted.wait(1));
        for (int i = 0; i < 1200 && mark.count("larger than any window shows: removed") < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        for (int i = 0; i < 1200 && !mark.has("10_acc_bk.jpeg！"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(posted.done.size(), 1u);
    EXPECT_EQ(posted.done[0]->game_id, 9);
    EXPECT_EQ(posted.done[0]->kind, 1);
    // The kept card's removal is told (its cards show the default art).
    EXPECT_EQ(posted.removed, std::vector<std::string>{img + "/card/10.jpeg"});
    EXPECT_FALSE(clienttest::exists(img + "/card/9.jpeg"));
    EXPECT_FALSE(clienttest::exists(img + "/card/10.jpeg"));
    EXPECT_EQ(mark.count("larger than any window shows: removed"), 3u) << mark.since();
    EXPECT_EQ(requests_for("/img/card/9.jpeg"), 1u);
    EXPECT_EQ(requests_for("/img/card/10.jpeg"), 1u);
    for (const auto& e : std::filesystem::directory_iterator(down))
        ADD_FAILURE() << "left in the download folder: " << e.path();
}

struct FakeWebView : core::AdWebView {
    std::vector<std::string> shown;
    void show_modal(core::WindowHandle, const std::string& url) override { shown.push_back(url); }
};

TEST(AdActionTest, WebViewOrTheDesktopOpenerForWebAddressesOnly) {
    core::AdMgr mgr("/nonexistent");
    FakeWebView view;
    mgr.set_web_view(&view);
    std::vector<std::string> launched;
    mgr.open_url = [&](core::WindowHandle, const std::string& url) {
        launched.push_back(url);
        return 0u;
    };
    test_log::LogMark mark;
    mgr.ad_action(1, unit("", 1, "https://page.test/x"));
    mgr.ad_action(1, unit("", 1, ""));
    mgr.ad_action(1, unit("", 2, "https://site.test/?a=1;b=$(id)"));
    mgr.ad_action(1, unit("", 2, "file:///etc/passwd"));
    mgr.ad_action(1, unit("", 2, "-h"));
    mgr.ad_action(1, unit("", 3, "https://site.test/"));
    EXPECT_EQ(view.shown, std::vector<std::string>{"https://page.test/x"});
    EXPECT_EQ(launched, std::vector<std::string>{"https://site.test/?a=1;b=$(id)"});
    EXPECT_EQ(mark.count("URL opened successfully. Error code:0"), 1u);
    EXPECT_EQ(mark.count("Error: Unable to open URL. Error code:87"), 2u);
}

// The default opener needs no helper program (xdg-open is not part of a GTK
// desktop's packages): the address goes to the handler the user's desktop
// names for its scheme, as one argument.
TEST(AdActionTest, DefaultOpenerIsTheDesktopsHandlerForTheScheme) {
    clienttest::HomeBox box;
    const std::string apps = box.root() + "data/applications";
    std::filesystem::create_directories(apps);
    std::filesystem::create_directories(box.root() + "no-system-data");
    const std::string opened = box.root() + "opened.txt";
    const std::string script = box.root() + "opener.sh";
    clienttest::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened +
                                       ".tmp\" && mv \"" + opened + ".tmp\" \"" + opened + "\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    clienttest::write_file(apps + "/vestorila-test-opener.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script +
                               " %u\nMimeType=x-scheme-handler/https;\n");
    clienttest::write_file(box.config_home() + "/mimeapps.list",
                           "[Default Applications]\n"
                           "x-scheme-handler/https=vestorila-test-opener.desktop\n");
    // No system handler may stand in for ours (nor open a real browser).
    // GIO reads its type database from the data folders once per process:
    // it is read here first, from the system's, so that what the cases after
    // this one sniff (pictures, by gdk-pixbuf) is still known to it.
    g_free(g_content_type_guess("a.png", nullptr, 0, nullptr));
    const char* old_dirs = getenv("XDG_DATA_DIRS");
    const std::string saved = old_dirs ? old_dirs : "";
    setenv("XDG_DATA_DIRS", (box.root() + "no-system-data").c_str(), 1);

    core::AdMgr mgr("/nonexistent");
    test_log::LogMark mark;
    const std::string url = "https://site.test/p?a=1;b=$(id)&c=d";
    mgr.ad_action(1, unit("", 2, url));
    bool seen = false;
    for (int i = 0; i < 600 && !(seen = clienttest::exists(opened)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (old_dirs)
        setenv("XDG_DATA_DIRS", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_DIRS");
    ASSERT_TRUE(seen) << "the handler was not started";
    EXPECT_EQ(mark.count("URL opened successfully. Error code:0"), 1u);
    EXPECT_EQ(clienttest::read_file(opened), url);
}

TEST(PopupAdTest, TwelveHourRuleRecordsTheShowTimeInTheSettings) {
    clienttest::HomeBox box;
    setenv("VESTORILA_DATA_FILE_KEY", "Popup-Ad-Test-Key-27-chars!", 1);
    const std::string pics = box.root() + "ad_img";
    // Pictures: a pop-up is offered only on one that decodes.
    clienttest::write_file(pics + "/p1.png", kPng);
    clienttest::write_file(pics + "/p2.png", pictures::png(3, 2));
    const std::uint64_t now = 1'765'000'000'000;
    constexpr std::uint64_t h12 = 43'200'000;
    const std::string p1 =
        R"({"image_url":"https://ads.test/p1.png","action_type":2,"url":"https://x.test/")";
    const std::string absent = p1 + "}";
    const std::string once = p1 + R"(,"popup_ad_show_type":1})";
    const std::string always = p1 + R"(,"popup_ad_show_type":0})";
    const std::string missing = R"({"image_url":"https://ads.test/p3.png","popup_ad_show_type":0})";
    const std::string p2 = R"({"image_url":"p2.png","popup_ad_show_type":0})";
    struct Case {
        const char* what;
        std::string slot, units;
        std::vector<int> library;
        std::uint64_t stored;
        const char* shown;  // picture file of the pop-up; null: none
    };
    const std::vector<Case> cases = {
        {"no show type behaves as 1: 1 ms short of 12 h",
         "main_popup_ad",
         absent,
         {1},
         now - h12 + 1,
         nullptr},
        {"no show type behaves as 1: exactly 12 h",
         "main_popup_ad",
         absent,
         {1},
         now - h12,
         "p1.png"},
        {"type 1, 1 ms short of 12 h", "main_popup_ad", once, {1, 2}, now - h12 + 1, nullptr},
        {"type 1, never shown before", "main_popup_ad", once, {1}, 0, "p1.png"},
        {"type 1, stored time in the future", "main_popup_ad", once, {1}, now + 60'000, "p1.png"},
        {"type 0 shows at every start", "main_popup_ad", always, {1}, now, "p1.png"},
        {"empty game library never", "main_popup_ad", always, {}, 0, nullptr},
        {"picture not on disk: the next unit",
         "main_popup_ad",
         missing + "," + p2,
         {1},
         now,
         "p2.png"},
        {"no picture on disk", "main_popup_ad", missing, {1}, 0, nullptr},
        {"only another slot", "game_acc_ad", always, {1}, 0, nullptr},
    };
    std::tm mid{};
    mid.tm_year = 126;
    mid.tm_mon = 2;
    mid.tm_mday = 15;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = box.root() + "settings" + std::to_string(++n);
        std::uint64_t clock = c.stored;
        core::UserDataStore store([folder] { return folder; }, [&clock] { return clock; });
        std::vector<model::GameInfo> games;
        for (int id : c.library) {
            games.emplace_back();
            games.back().game_id = id;
        }
        store.set_acc_game_list(games);
        store.set_last_popup_ad_show_time();
        clock = now;

        core::AdGroup group;
        core::AdGroup::from_json(util::Json::parse(R"({"ad_type":")" + c.slot +
                                                   R"(","ad_unit_list":[)" + c.units + "]}"),
                                 group);
        core::AdMgr mgr(pics);
        mgr.update_ad({group}, std::mktime(&mid));
        ASSERT_TRUE(mgr.wait_checked(std::chrono::seconds(60)));

        const std::optional<core::AdUnit> popup = mgr.take_popup_ad(store);
        core::UserDataStore reread([folder] { return folder; });
        reread.load();
        if (c.shown == nullptr) {
            EXPECT_FALSE(popup.has_value());
            EXPECT_EQ(store.get_last_popup_ad_show_time(), c.stored);
            EXPECT_EQ(reread.get_last_popup_ad_show_time(), c.stored);
            continue;
        }
        ASSERT_TRUE(popup.has_value());
        EXPECT_EQ(popup->image_url, pics + "/" + c.shown);
        EXPECT_EQ(store.get_last_popup_ad_show_time(), now);
        EXPECT_EQ(reread.get_last_popup_ad_show_time(), now) << "saved";
        // The next start, a moment later: type 1 waits 12 hours again.
        clock = now + 1;
        EXPECT_EQ(mgr.take_popup_ad(store).has_value(), popup->popup_ad_show_type != 1);
    }
    EXPECT_EQ(n, 10);
    unsetenv("VESTORILA_DATA_FILE_KEY");
}

}  // namespace
