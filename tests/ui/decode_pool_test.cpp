// The client's decoding pool (a fixed number of threads, a bounded queue,
// the pictures a window wants before the checks, an end within its bound)
// and the decoded-picture cache (bounded in bytes, least recently asked for
// out first, the pictures on screen kept).
#include <gtest/gtest.h>

#include <cairo.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizers.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "uikit/decode_pool.h"
#include "uikit/picture_size.h"
#include "uikit/ui_control.h"
#include "uikit/ui_resource.h"

#if defined(VESTORILA_UNDER_ASAN) || defined(VESTORILA_UNDER_TSAN)
// The sanitizers' allocator interface (sanitizer/allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono;

// A door the pool's jobs wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The bytes the process's heap holds now (pictures' pixels among them):
// under a sanitizer its allocator's count, which leaves out the freed blocks
// it holds back for a while, else glibc's.
long long live_heap_bytes() {
#if defined(VESTORILA_UNDER_ASAN) || defined(VESTORILA_UNDER_TSAN)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

TEST(DecodePool, QueueIsBoundedAndWantedPicturesGoBeforeChecks) {
    uikit::DecodePool pool(1, 4);
    Gate gate;
    std::mutex mu;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
        return [&, name](const std::atomic<bool>&) {
            std::lock_guard<std::mutex> lock(mu);
            order.push_back(name);
        };
    };
    std::atomic<bool> holding{false};
    ASSERT_TRUE(pool.submit([&](const std::atomic<bool>&) {
        holding = true;
        gate.wait();
    }));
    while (!holding)
        std::this_thread::sleep_for(milliseconds(1));
    using Kind = uikit::DecodePool::Kind;
    EXPECT_TRUE(pool.submit(job("check1"), Kind::kCheck));
    EXPECT_TRUE(pool.submit(job("shown1"), Kind::kShown));
    EXPECT_TRUE(pool.submit(job("check2"), Kind::kCheck));
    EXPECT_TRUE(pool.submit(job("shown2"), Kind::kShown));
    EXPECT_EQ(pool.queued(), 4u);
    EXPECT_FALSE(pool.submit(job("over"), Kind::kShown)) << "the queue took a fifth job";
    EXPECT_FALSE(pool.submit(job("over"), Kind::kCheck));
    gate.open();
    ASSERT_TRUE(pool.wait_idle(seconds(30)));
    EXPECT_EQ(order, (std::vector<std::string>{"shown1", "shown2", "check1", "check2"}));
    EXPECT_EQ(pool.threads(), 1);
}

TEST(DecodePool, ThreadsStayFewWhateverTheJobs) {
    uikit::DecodePool pool(3, 256);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(pool.submit([&](const std::atomic<bool>&) {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(milliseconds(2));
            {
                std::lock_guard<std::mutex> lock(mu);
                ids.insert(std::this_thread::get_id());
            }
            --running;
        }));
    ASSERT_TRUE(pool.wait_idle(seconds(60)));
    EXPECT_LE(pool.threads(), 3);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 2) << "the jobs ran one at a time";
}

// The end: queued jobs are dropped (and told so), a decoding under way gives
// up at its next piece through the pool's stop flag, later jobs are
// refused; a job that ignores the flag holds the end only its bound.
TEST(DecodePool, EndStopsDecodingsWithinItsBound) {
    const std::string slow = pictures::jpeg_scans(2048, 2048, 3000);
    uikit::DecodePool pool(2, 16);
    std::atomic<int> started{0}, dropped{0};
    std::vector<uikit::Decoded> outcomes(2, uikit::Decoded::kPicture);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit([&, i](const std::atomic<bool>& stop) {
            ++started;
            GdkPixbuf* pb = uikit::decode_pixbuf(slow, uikit::DecodeBound{seconds(600), &stop},
                                                 &outcomes[static_cast<std::size_t>(i)]);
            if (pb != nullptr)
                g_object_unref(pb);
        }));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.submit([](const std::atomic<bool>&) { ADD_FAILURE() << "ran"; },
                                uikit::DecodePool::Kind::kCheck, [&] { ++dropped; }));
    for (int i = 0; i < 2000 && started < 2; ++i)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(started.load(), 2);
    std::this_thread::sleep_for(milliseconds(200));
    // The end waits its bound at most. Whether the decodings have given up
    // by then depends on the processor they get (a loaded machine, a
    // sanitizer); that they give up through the flag, not by finishing nor
    // by their own bound, does not.
    const auto asked = steady_clock::now();
    const bool ended_in_bound = pool.end(seconds(2));
    EXPECT_LT(steady_clock::now() - asked, seconds(5));
    if (!ended_in_bound)
        ASSERT_TRUE(pool.end(seconds(120))) << "the decodings never gave up";
    EXPECT_EQ(dropped.load(), 5);
    EXPECT_EQ(outcomes,
              (std::vector<uikit::Decoded>{uikit::Decoded::kEnded, uikit::Decoded::kEnded}));
    EXPECT_FALSE(pool.submit([](const std::atomic<bool>&) {}));

    pool.restart();
    Gate gate;
    ASSERT_TRUE(pool.submit([&](const std::atomic<bool>&) { gate.wait(); }));
    std::this_thread::sleep_for(milliseconds(50));
    const auto held = steady_clock::now();
    EXPECT_FALSE(pool.end(milliseconds(300))) << "a job that ignores the flag";
    EXPECT_LT(steady_clock::now() - held, seconds(5));
    gate.open();
    // The job leaves the gate before the gate goes.
    EXPECT_TRUE(pool.end(seconds(60)));
}

// The end reaches a costly decoding under way within a small part of its
// work: a progressive JPEG of 7040 x 7040 (at its coefficients' bound),
// whose pieces once cost a third of its whole decoding each, is told to stop
// when it has spent two fifths of the processor time the same decoding
// takes alone in this run. What it spends after the stop (the processor's
// time, which a loaded machine does not stretch) is within a third of that,
// the release of its 95 MiB of buffers included (most of it under
// AddressSanitizer, whose quarantine frees older blocks then; a row of
// blocks' work and a few milliseconds otherwise), where it once decoded on to
// the end of its piece, half the decoding; and the pool's end returns
// within half the decoding's time alone.
TEST(DecodePool, EndReachesACostlyDecodingWithinLittleOfItsWork) {
    const std::string costly = pictures::jpeg_scans(7040, 7040, 2);
    const auto cpu_of = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
    };
    // The control: the whole decoding, alone, at its own size.
    const auto began = steady_clock::now();
    const nanoseconds cpu_began = cpu_of(CLOCK_THREAD_CPUTIME_ID);
    GdkPixbuf* whole = uikit::decode_pixbuf(costly, uikit::DecodeBound{seconds(600)});
    const nanoseconds whole_cpu = cpu_of(CLOCK_THREAD_CPUTIME_ID) - cpu_began;
    const auto whole_wall = steady_clock::now() - began;
    ASSERT_NE(whole, nullptr);
    g_object_unref(whole);

    uikit::DecodePool pool(1, 4);
    std::atomic<bool> running{false};
    clockid_t job_clock{};
    std::atomic<long long> cpu_at_return{0};
    uikit::Decoded outcome = uikit::Decoded::kPicture;
    ASSERT_TRUE(pool.submit([&](const std::atomic<bool>& stop) {
        ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &job_clock), 0);
        running = true;
        GdkPixbuf* pb =
            uikit::decode_pixbuf(costly, uikit::DecodeBound{seconds(600), &stop}, &outcome);
        cpu_at_return = cpu_of(CLOCK_THREAD_CPUTIME_ID).count();
        if (pb != nullptr)
            g_object_unref(pb);
    }));
    const auto patience = steady_clock::now() + seconds(120);
    while (!running && steady_clock::now() < patience)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(running.load());
    while (cpu_of(job_clock) < whole_cpu * 2 / 5 && steady_clock::now() < patience)
        std::this_thread::sleep_for(milliseconds(1));
    const nanoseconds cpu_at_stop = cpu_of(job_clock);
    const auto asked = steady_clock::now();
    ASSERT_TRUE(pool.end(seconds(120)));
    const auto took = steady_clock::now() - asked;
    EXPECT_EQ(outcome, uikit::Decoded::kEnded);
    const nanoseconds past_stop = nanoseconds(cpu_at_return.load()) - cpu_at_stop;
    EXPECT_LT(past_stop, whole_cpu / 3)
        << duration_cast<milliseconds>(past_stop).count() << " ms decoded after the stop; "
        << duration_cast<milliseconds>(whole_cpu).count() << " ms the decoding alone";
    EXPECT_LT(took, whole_wall / 2)
        << "the end took " << duration_cast<milliseconds>(took).count() << " ms; the decoding "
        << duration_cast<milliseconds>(whole_wall).count() << " ms alone";
}

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_tmp::make_folder("cache");
        ASSERT_FALSE(dir_.empty());
        uikit::Resources::instance().clear_images();
    }
    void TearDown() override {
        uikit::Resources& res = uikit::Resources::instance();
        res.end_background_decoding();
        res.set_cache_bounds(uikit::Resources::kImageCacheBytes, uikit::Resources::kOnScreenTime);
        res.clear_images();
    }
    // n pictures of side x side pixels, each file different.
    std::vector<std::string> write(int n, int side) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            paths.push_back(dir_ + "/p" + std::to_string(i) + "-" + std::to_string(side) + ".png");
            std::ofstream(paths.back(), std::ios::binary) << pictures::png(
                static_cast<std::uint32_t>(side - i % 2), static_cast<std::uint32_t>(side));
        }
        return paths;
    }
    std::string dir_;
};

// A fixed budget whatever the number of pictures asked for, the least
// recently asked for out first.
TEST_F(ImageCacheTest, BoundInBytesLeastRecentlyUsedOutFirst) {
    uikit::Resources& res = uikit::Resources::instance();
    const std::vector<std::string> p = write(8, 512);
    const std::size_t one = 512u * 4 * 512;  // a picture's pixels, about
    res.set_cache_bounds(3 * one + one / 2, milliseconds(0));
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(res.image(p[static_cast<std::size_t>(i)]), nullptr);
    EXPECT_EQ(res.cached_entries(), 3u);
    ASSERT_NE(res.image(p[0]), nullptr);  // asked again: the most recent
    ASSERT_NE(res.image(p[3]), nullptr);  // in: p1, the least recent, out
    EXPECT_TRUE(res.is_cached(p[0]));
    EXPECT_FALSE(res.is_cached(p[1]));
    EXPECT_TRUE(res.is_cached(p[2]));
    EXPECT_TRUE(res.is_cached(p[3]));
    for (const std::string& path : p)
        ASSERT_NE(res.image(path), nullptr);
    EXPECT_LE(res.cached_bytes(), 3 * one + one / 2);
    EXPECT_EQ(res.cached_entries(), 3u);
    for (std::size_t i = 5; i < 8; ++i)
        EXPECT_TRUE(res.is_cached(p[i])) << i;
}

// What is on screen stays: a picture a control shows (held by it until its
// picture changes), or one asked for within the on-screen time.
TEST_F(ImageCacheTest, PicturesOnScreenStay) {
    uikit::Resources& res = uikit::Resources::instance();
    const std::vector<std::string> p = write(6, 256);
    const std::size_t one = 256u * 4 * 256;
    res.set_cache_bounds(2 * one + one / 2, milliseconds(0));

    uikit::CControlUI banner;
    banner.SetPos(uikit::Rect{0, 0, 100, 50});
    banner.SetBkImage(p[0]);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 50);
    cairo_t* cr = cairo_create(target);
    banner.DoPaint(cr, uikit::Rect{0, 0, 100, 50});
    const uikit::DecodeSize drawn{100, 50};  // decoded at the banner's size
    for (std::size_t i = 1; i < p.size(); ++i)
        ASSERT_NE(res.image(p[i]), nullptr);
    EXPECT_TRUE(res.is_cached(p[0], drawn)) << "the banner's picture went while it shows it";
    EXPECT_FALSE(res.is_cached(p[1]));

    banner.SetBkImage(p[5]);  // the carousel turns: the old one may go
    banner.DoPaint(cr, uikit::Rect{0, 0, 100, 50});
    ASSERT_NE(res.image(p[2]), nullptr);
    ASSERT_NE(res.image(p[3]), nullptr);
    EXPECT_FALSE(res.is_cached(p[0], drawn));
    EXPECT_TRUE(res.is_cached(p[5], drawn));
    EXPECT_LE(res.cached_bytes(), 2 * one + one / 2 + one);
    cairo_destroy(cr);
    cairo_surface_destroy(target);

    // Asked for within the on-screen time: kept past the budget.
    res.clear_images();
    res.set_cache_bounds(one, hours(1));
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_NE(res.image(p[i]), nullptr);
    EXPECT_EQ(res.cached_entries(), 4u);
}

// The carousel's road at the kit: large pictures decoded in turn on the
// decoding pool, one control showing each in turn. Each is decoded at the
// banner's size, so the cache holds the whole carousel: at the second turn
// every picture is there at its first paint, and the memory stays where it
// was once the first turn was done.
TEST_F(ImageCacheTest, CarouselOfLargePicturesCostsAFixedAmount) {
    uikit::Resources& res = uikit::Resources::instance();
    const std::vector<std::string> p = write(16, 2048);
    res.set_cache_bounds(uikit::Resources::kImageCacheBytes, milliseconds(0));
    res.decode_in_background([] {});
    uikit::CControlUI banner;
    banner.SetPos(uikit::Rect{0, 0, 200, 80});
    const uikit::DecodeSize drawn{200, 80};
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 80);
    cairo_t* cr = cairo_create(target);
    long long full = 0;
    for (int turn = 0; turn < 2; ++turn) {
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (turn == 1)
                EXPECT_TRUE(res.is_cached(p[i], drawn)) << i << ": decoded again";
            banner.SetBkImage(p[i]);
            banner.DoPaint(cr, uikit::Rect{0, 0, 200, 80});
            ASSERT_TRUE(res.wait_decoded(seconds(120)));
            banner.DoPaint(cr, uikit::Rect{0, 0, 200, 80});
            EXPECT_TRUE(res.is_cached(p[i], drawn));
            EXPECT_FALSE(res.is_cached(p[i])) << "decoded whole";
            EXPECT_LE(res.cached_bytes(), uikit::Resources::kImageCacheBytes);
        }
        if (turn == 0)
            full = live_heap_bytes();
    }
    EXPECT_EQ(res.cached_entries(), p.size());
    EXPECT_LE(res.cached_bytes(), p.size() * 200 * 4 * 80);
    const long long grown = live_heap_bytes() - full;
    EXPECT_LT(grown, 16ll << 20) << "bytes grown over the second turn";
    std::printf("heap grown over the second turn: %lld KiB\n", grown / 1024);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
}

// A banner that turns is never blank: while its next picture decodes on the
// pool, it goes on showing the one before, then shows the next.
TEST_F(ImageCacheTest, ABannerShowsItsPicturesUntilTheNextIsDecoded) {
    uikit::Resources& res = uikit::Resources::instance();
    const std::uint32_t colours[] = {0xc83228, 0x28b43c, 0x283cc8};
    std::vector<std::string> p;
    for (std::uint32_t c : colours) {
        GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1920, 1080);
        gdk_pixbuf_fill(pb, (c << 8) | 0xFF);
        p.push_back(dir_ + "/c" + std::to_string(p.size()) + ".jpg");
        ASSERT_TRUE(gdk_pixbuf_save(pb, p.back().c_str(), "jpeg", nullptr, nullptr));
        g_object_unref(pb);
    }
    res.decode_in_background([] {});
    uikit::CControlUI banner;
    banner.SetPos(uikit::Rect{0, 0, 160, 90});
    banner.SetBkColor(0xFF000000);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 160, 90);
    cairo_t* cr = cairo_create(target);
    auto centre = [&] {
        cairo_surface_flush(target);
        const unsigned char* d = cairo_image_surface_get_data(target);
        return *reinterpret_cast<const std::uint32_t*>(
                   d + 45 * cairo_image_surface_get_stride(target) + 80 * 4) &
               0xFFFFFF;
    };
    auto near = [](std::uint32_t a, std::uint32_t b) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(static_cast<int>((a >> shift) & 0xFF) -
                         static_cast<int>((b >> shift) & 0xFF)) > 12)
                return false;
        return true;
    };
    // Ready before the slow decoding starts: the first picture.
    banner.SetBkImage(p[0]);
    banner.DoPaint(cr, uikit::Rect{0, 0, 160, 90});
    ASSERT_TRUE(res.wait_decoded(seconds(60)));
    banner.DoPaint(cr, uikit::Rect{0, 0, 160, 90});
    ASSERT_TRUE(near(centre(), colours[0])) << std::hex << centre();
    for (std::size_t i = 1; i < p.size(); ++i) {
        // The pool held by a job, so the next picture is surely not yet
        // decoded at the paint.
        Gate gate;
        ASSERT_TRUE(uikit::DecodePool::instance().submit(
            [&gate](const std::atomic<bool>&) { gate.wait(); }));
        ASSERT_TRUE(uikit::DecodePool::instance().submit(
            [&gate](const std::atomic<bool>&) { gate.wait(); }));
        ASSERT_TRUE(uikit::DecodePool::instance().submit(
            [&gate](const std::atomic<bool>&) { gate.wait(); }));
        banner.SetBkImage(p[i]);
        banner.DoPaint(cr, uikit::Rect{0, 0, 160, 90});
        EXPECT_TRUE(near(centre(), colours[i - 1]))
            << i << ": blank while the next decodes: " << std::hex << centre();
        gate.open();
        ASSERT_TRUE(res.wait_decoded(seconds(60)));
        ASSERT_TRUE(uikit::DecodePool::instance().wait_idle(seconds(60)));
        banner.DoPaint(cr, uikit::Rect{0, 0, 160, 90});
        EXPECT_TRUE(near(centre(), colours[i])) << i << ": " << std::hex << centre();
    }
    // A picture that cannot be had is not covered by the one before.
    banner.SetBkImage(dir_ + "/missing.jpg");
    banner.DoPaint(cr, uikit::Rect{0, 0, 160, 90});
    EXPECT_EQ(centre(), 0u);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
}

}  // namespace
