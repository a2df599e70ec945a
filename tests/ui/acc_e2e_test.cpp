// The acceleration road end to end in the network lab, under an Xvfb display
// of the test's own (acc_lab_run.h): the main window with the process's own
// managers, driven by clicks through the X server, opens the node window
// from the lab game's card, pings two real relay nodes, starts the real
// engine in capture mode 16, shows the accelerated card and page with the
// engine's line figures, starts the game's program (the lab's downloader)
// from the page, whose download the relay carries, and stops, leaving
// nothing of the engine's behind. Root only; the pictures of the steps go to
// test-artifacts/acc_e2e/ in the build tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/lab/vlab.h"
#include "tests/ui/acc_lab_run.h"

namespace {

constexpr std::size_t kSize = 8u << 20;

TEST(AccEndToEnd, CardNodeWindowStartDownloadThroughTheRelayAndStop) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the lab's network namespaces and the engine's adapter";
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs Xvfb for the client's windows";

    // A window that never closes must not hold the test run: the process
    // ends (failing) after 5 minutes; a run takes about 30 s.
    alarm(300);
    acclab::Options options;
    options.pictures = std::string(UI_BIN_DIR) + "/../test-artifacts/acc_e2e";
    options.download_size = kSize;
    options.say = [](const std::string& line) {
        std::fprintf(stderr, "[ lab ] %s\n", line.c_str());
    };
    const acclab::Report r = acclab::run(options);
    if (!r.lab) {
        if (vlab::under_ci())
            FAIL() << "network lab cannot be built under CI: " << r.why;
        GTEST_SKIP() << "network lab not available: " << r.why;
    }
    for (const std::string& e : r.errors)
        ADD_FAILURE() << e;
    std::printf("[ lab ] %.1f s, %zu pictures in %s\n", r.seconds, r.pictures.size(),
                options.pictures.c_str());

    // The node window: both nodes measured, the one without delay first.
    ASSERT_EQ(r.row_names.size(), 2u);
    EXPECT_EQ(r.row_names[0], "node-a") << r.row_delays[0] << " / " << r.row_delays[1];
    EXPECT_EQ(r.row_names[1], "node-b");
    for (const std::string& d : r.row_delays)
        EXPECT_NE(d, "--");

    // Accelerated: card and page, the figures of the engine's reports.
    EXPECT_TRUE(r.card_accelerated);
    EXPECT_TRUE(r.page_shown);
    EXPECT_EQ(r.node_text, "node-a");
    EXPECT_EQ(r.mode_text, "模式三");
    EXPECT_EQ(r.area_text, "lab");
    ASSERT_EQ(r.figures.size(), 5u);
    for (const auto& [label, text] : r.figures)
        EXPECT_NE(text, "--") << label;

    // The download: whole, the right bytes, carried by node-a's relay.
    EXPECT_EQ(r.downloaded, kSize) << r.download_error;
    EXPECT_TRUE(r.content_checked);
    EXPECT_GE(r.relayed, kSize);
    EXPECT_EQ(r.web_peer, "203.0.113.10") << "the web server saw the relay, not the client";

    // Stopped: idle, and nothing of the engine's left.
    EXPECT_TRUE(r.card_idle_after);
    EXPECT_TRUE(r.main_pages_after);
    EXPECT_EQ(r.acc_game_after, 0);
    EXPECT_EQ(r.engine_pid_after, 0);
    EXPECT_EQ(r.rules_left, 0u);
    EXPECT_EQ(r.routes_left, 0u);
    EXPECT_FALSE(r.adapter_left);
    EXPECT_EQ(r.pictures.size(), 9u);
}

}  // namespace
