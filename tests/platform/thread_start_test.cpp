// Detached threads with a chosen stack.
#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <future>

#include "platform/sanitizers.h"
#include "platform/win_errors.h"

namespace {

std::size_t own_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

TEST(StartDetachedThread, RunsTheBodyOnAStackOfTheSizeAsked) {
#if defined(VESTORILA_UNDER_TSAN)
    GTEST_SKIP() << "ThreadSanitizer starts threads on stacks of sizes of its own";
#endif
    struct Case {
        std::size_t asked;
        std::size_t at_least;
    };
    const std::size_t flow = plat::flow_thread_stack_bytes();
    for (const Case& c : {Case{flow, flow}, Case{100 * 1024 + 1, 100 * 1024 + 1},
                          Case{1, static_cast<std::size_t>(PTHREAD_STACK_MIN)}}) {
        std::promise<std::size_t> seen;
        auto got = seen.get_future();
        ASSERT_TRUE(
            plat::start_detached_thread(c.asked, [&seen] { seen.set_value(own_stack_size()); }));
        const std::size_t size = got.get();
        EXPECT_GE(size, c.at_least) << c.asked;
        // Whole pages, and nowhere near the 8 MiB a default thread reserves.
        EXPECT_EQ(size % 4096, 0u) << c.asked;
        EXPECT_LT(size, c.at_least + 64 * 1024) << c.asked;
    }
    EXPECT_GE(flow, 256u * 1024);
}

TEST(StartDetachedThread, AStackThatCannotBeHadIsAnErrorAndTheBodyNeverRuns) {
    bool ran = false;
    EXPECT_FALSE(plat::start_detached_thread(SIZE_MAX / 2, [&ran] { ran = true; }));
    EXPECT_NE(plat::get_last_error(), 0u);
    EXPECT_FALSE(ran);
}

}  // namespace
