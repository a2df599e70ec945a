// The acceleration manager: the report history, the mode choice with fake
// modes, and whole starts in the network lab against the relay node.
#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/accmgr.h"
#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/support/log_capture.h"

namespace {

// A capture mode that records its calls in a shared journal.
class FakeMode : public CaptureMode {
public:
    // Keeps only a reference to the journal, so the journal must outlive the fake; each fixture
    // below declares its journal before its fakes, so the vector exists when the fakes bind to it.
    FakeMode(std::int32_t mode, std::vector<std::string>& journal)
        : mode_(mode), journal_(journal) {}
    // Writes "start N" to the journal before checking `fail`, so a failing mode still shows up in
    // the call sequence. On failure it returns -1 and leaves `local` untouched; on success it
    // copies `record` into `local` and returns 0.
    int start(LocalNetRecord& local, const ProcessAccConfigTable&, const ProcessAccConfig&,
              const std::set<std::uint16_t>& lines, const acc::map_ret_best_line_server& best,
              const model::AreaGameInfo&) override {
        journal_.push_back("start " + std::to_string(mode_));
        // Remembers what the manager passed in, so the lab test can check which line set and how
        // many best servers reached the mode.
        seen_lines = lines;
        seen_best = best.size();
        if (fail)
            return -1;
        local = record;
        return 0;
    }
    void stop() override { journal_.push_back("stop " + std::to_string(mode_)); }

    // Set per case to make this mode's start fail.
    bool fail = false;
    LocalNetRecord record;
    std::set<std::uint16_t> seen_lines;
    std::size_t seen_best = 0;

private:
    std::int32_t mode_;
    std::vector<std::string>& journal_;
};

// Plugs the three fakes into the AccMgr singleton and counts dispatcher resets. TearDown unplugs
// them because the singleton outlives the fixture and would otherwise keep pointers to its
// members.
class ModeChoice : public ::testing::Test {
protected:
    void SetUp() override {
        AccMgr::instance().set_capture_mode(kModeLsp, &lsp_);
        AccMgr::instance().set_capture_mode(kModeTap, &tap_);
        AccMgr::instance().set_capture_mode(kModeWintun, &wintun_);
        AccMgr::instance().set_dispatcher_reset([this] { ++resets_; });
    }
    void TearDown() override {
        for (std::int32_t m : {kModeLsp, kModeTap, kModeWintun})
            AccMgr::instance().set_capture_mode(m, nullptr);
        AccMgr::instance().set_dispatcher_reset(nullptr);
    }

    // Shared by all three fakes, so it holds one ordered log of starts and stops across modes.
    std::vector<std::string> journal_;
    FakeMode lsp_{kModeLsp, journal_};
    FakeMode tap_{kModeTap, journal_};
    FakeMode wintun_{kModeWintun, journal_};
    int resets_ = 0;
};

// Traced from the asserts: {600,600} plus a 40 is padded with 40s to 50 entries, then gets one
// more 40, and the oldest entry is dropped. That leaves {600, 40 x49}. Adding 55 then drops the
// 600.
TEST(DelayHistory, FirstAnswerFillsItAndSilenceGrowsItByOne) {
    std::vector<std::int32_t> h;
    update_delay_history(h, 600);
    EXPECT_EQ(h, std::vector<std::int32_t>{600});
    update_delay_history(h, 600);
    EXPECT_EQ(h, (std::vector<std::int32_t>{600, 600}));
    update_delay_history(h, 40);  // fills up to 50, one more, the oldest dropped
    ASSERT_EQ(h.size(), 50u);
    EXPECT_EQ(h.front(), 600);
    EXPECT_EQ(h[1], 40);
    EXPECT_EQ(h.back(), 40);
    update_delay_history(h, 55);
    ASSERT_EQ(h.size(), 50u);
    EXPECT_EQ(h.front(), 40);
    EXPECT_EQ(h.back(), 55);

    // An answer into an empty history gives 50 copies of that delay.
    std::vector<std::int32_t> fresh;
    update_delay_history(fresh, 33);
    EXPECT_EQ(fresh, std::vector<std::int32_t>(50, 33));
    // 600 marks an unanswered probe: silence grows the history by one per report and then slides
    // at 50 entries, never past it.
    std::vector<std::int32_t> silent;
    for (int i = 0; i < 60; ++i)
        update_delay_history(silent, 600);
    EXPECT_EQ(silent, std::vector<std::int32_t>(50, 600));
}

// With select 0, the allowed mask 28 (16|8|4) is tried as 16, 8, 4. Each failed mode is stopped
// before the next is tried. When all fail, the result is 0 with one dispatcher reset. A mask with
// none of these bits (32 or 0) starts nothing and also resets.
TEST_F(ModeChoice, TableOfSelectionsAreasAndFailures) {
    struct Case {
        // The user's selection; 0 means the choice is automatic.
        std::int32_t select;
        // The area's acc_mode bitmask.
        std::uint32_t allowed;
        // Modes whose fake start returns -1.
        std::vector<std::int32_t> failing;
        std::int32_t mode;
        std::vector<std::string> calls;
        // Expected number of dispatcher-reset calls.
        int resets;
        // Substrings that must appear in the log captured for this case.
        std::vector<const char*> logs;
    } cases[] = {
        {0, 28, {}, 16, {"start 16"}, 0, {"wintun acc success"}},
        {0,
         28,
         {16},
         8,
         {"start 16", "stop 16", "start 8"},
         0,
         {"wintun acc is error", "vpn acc success"}},
        {0,
         28,
         {16, 8},
         4,
         {"start 16", "stop 16", "start 8", "stop 8", "start 4"},
         0,
         {"vpn acc is error", "lsp acc success"}},
        {0,
         28,
         {16, 8, 4},
         0,
         {"start 16", "stop 16", "start 8", "stop 8", "start 4"},
         1,
         {"lsp acc is error"}},
        {0, 12, {}, 8, {"start 8"}, 0, {"vpn acc success"}},
        {0, 32, {}, 0, {}, 1, {}},
        {0, 0, {}, 0, {}, 1, {}},
        {12, 28, {}, 4, {"start 4"}, 0, {}},
        {24, 28, {}, 8, {"start 8"}, 0, {}},
        {24, 28, {8}, 0, {"start 8"}, 0, {}},  // the user's choice: no fallback, no take-down
        {16, 0, {}, 16, {"start 16"}, 0, {}},
        {32, 28, {}, 0, {}, 0, {"user selecte mode is error. mode:32"}},
    };
    for (const Case& c : cases) {
        // The fixture is shared by every row, so the journal, the reset count and the fail flags
        // are cleared for each case.
        journal_.clear();
        resets_ = 0;
        lsp_.fail = tap_.fail = wintun_.fail = false;
        for (std::int32_t f : c.failing)
            (f == 4 ? lsp_ : f == 8 ? tap_ : wintun_).fail = true;
        model::AreaGameInfo area;
        area.acc_mode = c.allowed;
        LocalNetRecord local;
        // Captures only the log lines written from here on, so each case sees just its own
        // messages.
        test_log::LogMark mark;
        const std::int32_t mode =
            AccMgr::instance().choose_mode(c.select, local, {}, {}, {}, {}, area);
        // Labels each failure with "select/allowed", e.g. "24/28".
        const std::string which = std::to_string(c.select) + "/" + std::to_string(c.allowed);
        EXPECT_EQ(mode, c.mode) << which;
        EXPECT_EQ(journal_, c.calls) << which;
        EXPECT_EQ(resets_, c.resets) << which;
        for (const char* log : c.logs)
            EXPECT_TRUE(mark.has(log)) << which << ": " << log;
    }
}

// With tap unplugged and mask 12 (8|4), the automatic choice logs the missing mode and falls to 4.
// The journal holds only "start 4", so the absent mode gets no stop call.
TEST_F(ModeChoice, AModeNotPluggedInFails) {
    AccMgr::instance().set_capture_mode(kModeTap, nullptr);
    model::AreaGameInfo area;
    area.acc_mode = 12;
    LocalNetRecord local;
    test_log::LogMark mark;
    EXPECT_EQ(AccMgr::instance().choose_mode(0, local, {}, {}, {}, {}, area), 4);
    EXPECT_TRUE(mark.has("vpn mode 8 is not plugged in"));
    EXPECT_EQ(journal_, std::vector<std::string>{"start 4"});
}

// ---- whole starts in the lab ------------------------------------------------

constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;

// Runs a relay node in the lab's "wan" at kRelay:kRelayPort with a 20 ms delay. Only a wintun fake
// is plugged in, and reports from AccMgr are collected through a sink.
class AccMgrLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The relay address must exist in "wan" before the node's server can bind to it.
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        // The node is built inside the "wan" namespace, so its sockets live there.
        node_ = lab().wan().in([] {
            auto n = std::make_unique<peers::RelayNode>();
            peers::ServerSetup s;
            s.address = kRelay;
            s.port = kRelayPort;
            s.delay_ms = 20;
            std::string why;
            EXPECT_TRUE(n->add_server(s, &why)) << why;
            return n;
        });
        ASSERT_TRUE(node_->start());
        // All three modes are unplugged first, so the wintun fake is the only mode a start can
        // reach.
        for (std::int32_t m : {kModeLsp, kModeTap, kModeWintun})
            AccMgr::instance().set_capture_mode(m, nullptr);
        // The record carries the client address and the lab gateway; the gateway is what the ICMP
        // probe checked in the first lab test is sent to.
        wintun_.record =
            LocalNetRecord{vlab::kClientAddr, vlab::kGatewayAddr, 6, 2, vlab::kClientLink};
        AccMgr::instance().set_capture_mode(kModeWintun, &wintun_);
        // Reports may arrive on another thread, so they are appended under the mutex and waiters
        // are woken.
        AccMgr::instance().set_report_sink([this](const AccPingReport& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(r);
            wake_.notify_all();
        });
        // The DNS flush of the start must never reach the machine's resolver.
        setenv("VESTORILA_RESOLV_CONF", "/nonexistent/resolv.conf", 1);
    }
    void TearDown() override {
        // Reports are ended before the sink is cleared, and both happen before the mode and node
        // go away.
        AccMgr::instance().end_reports();
        AccMgr::instance().set_report_sink(nullptr);
        AccMgr::instance().set_capture_mode(kModeWintun, nullptr);
        if (node_)
            node_->stop();
        unsetenv("VESTORILA_RESOLV_CONF");
    }

    // Builds one game with a single "asia" area, carrying the given line type and allowed-mode
    // mask.
    static model::GameInfo game(std::int32_t line, std::uint32_t modes) {
        model::GameInfo g;
        g.game_id = 7;
        g.name = "demo";
        model::AreaGameInfo area;
        area.game_area = "asia";
        area.acc_line_type = line;
        area.acc_mode = modes;
        area.name = "demo";
        g.area_game_info.push_back(area);
        return g;
    }
    // A server tree holding one "common_acc_node" entry, whose single group lists the relay as
    // "node-a".
    static model::ServerFileInfo tree() {
        model::ServerFileInfo t;
        model::ServerEntry e;
        e.entry_name = "common_acc_node";
        e.groups.push_back(
            model::ServerGroup{"g1", {model::ServerInfo{kRelay, kRelayPort, "node-a"}}});
        t.entrys.push_back(e);
        return t;
    }
    // Runs AccMgr::start inside the client namespace. The process groups and both ServerInfo
    // values are empty, and the area is always "asia".
    int start(model::GameInfo g, std::int32_t select_mode = 0) {
        return lab().client().in([&] {
            std::vector<model::ProcessGroup> global;
            model::ServerInfo none;
            model::ServerFileInfo t = tree();
            return AccMgr::instance().start(select_mode, g, global, none, none, t, "asia");
        });
    }
    // The predicate form also returns at once for reports that arrived before the wait, and it
    // ignores spurious wakeups.
    bool wait_reports(std::size_t n, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return reports_.size() >= n; });
    }

    std::unique_ptr<peers::RelayNode> node_;
    std::vector<std::string> journal_;
    FakeMode wintun_{kModeWintun, journal_};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<AccPingReport> reports_;
};

TEST_F(AccMgrLab, StartRunsEveryStepAndReportsTheLine) {
    test_log::LogMark mark;
    ASSERT_EQ(start(game(7, 16)), 0);
    EXPECT_EQ(journal_, std::vector<std::string>{"start 16"});
    EXPECT_EQ(wintun_.seen_lines, std::set<std::uint16_t>{7});
    EXPECT_EQ(wintun_.seen_best, 1u);
    EXPECT_TRUE(mark.has("wintun acc success"));
    ASSERT_TRUE(wait_reports(2, 6000));
    // Held while reading, because the sink may still append to reports_.
    std::lock_guard<std::mutex> lock(mutex_);
    const AccPingReport& r = reports_[0];
    EXPECT_EQ(r.line, 7);
    EXPECT_EQ(r.mode, 16);
    EXPECT_EQ(r.node_name, "node-a");
    EXPECT_LT(r.delay, 600);
    EXPECT_EQ(r.lost_persent, 0);
    EXPECT_LT(r.entry_delay, 600);
    // The ICMP probe goes to the physical gateway, which answers.
    EXPECT_GE(r.gay_way_delay, 0);
    EXPECT_LT(r.gay_way_delay, 600);
    ASSERT_EQ(r.vec_delay.size(), 50u);
    EXPECT_EQ(r.vec_delay.front(), r.delay);
    EXPECT_EQ(r.vec_delay.back(), r.delay);
    EXPECT_EQ(reports_[1].vec_delay.size(), 50u);
    EXPECT_EQ(reports_[1].vec_delay.back(), reports_[1].delay);
}

// A rule that leaves every probe unanswered gives delay 600 with 100% loss, and the history grows
// by one per report. The empty gateway in the record yields icmp.ip 0 and a gateway delay of -1.
TEST_F(AccMgrLab, NoGatewayGivesMinusOneAndSilenceGrowsTheHistory) {
    // Every probe of the line goes unanswered; the record has no gateway.
    node_->set_server(peers::ServerSetup{
        kRelay, kRelayPort, 0, 0, {peers::Rule{peers::ProbeKind::kAny, -1, {true}}}});
    acc::ping_entry best;
    best.ip = vlab::ipv4(kRelay);
    best.port = kRelayPort;
    best.name = "node-a";
    LocalNetRecord local{vlab::kClientAddr, "", 6, 2, vlab::kClientLink};
    // The 8 passed here comes back as the reports' mode.
    const PingWorkContext context = AccMgr::make_ping_context(local, best, 7, 8);
    EXPECT_EQ(context.icmp.ip, 0u);
    ASSERT_EQ(lab().client().in([&] { return AccMgr::instance().start_reports(context); }), 0);
    ASSERT_TRUE(wait_reports(2, 8000));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(reports_[0].gay_way_delay, -1);
    EXPECT_EQ(reports_[0].delay, 600);
    EXPECT_EQ(reports_[0].lost_persent, 100);
    EXPECT_EQ(reports_[0].vec_delay, std::vector<std::int32_t>{600});
    EXPECT_EQ(reports_[1].vec_delay, (std::vector<std::int32_t>{600, 600}));
    EXPECT_EQ(reports_[0].mode, 8);
}

// None of the three failing starts reaches mode choice: the journal stays empty and no report is
// produced.
TEST_F(AccMgrLab, AFailingStartNeverStartsAMode) {
    struct Case {
        model::GameInfo game;
        const char* area;
        const char* log;
    } cases[] = {
        {game(0, 16), "asia", "can not find line:0"},
        {game(7, 16), "europe", "can not find area game. game_area:europe"},
        {game(9, 16), "asia", "ServerPing error"},  // line 9's node is silent
    };
    node_->set_server(peers::ServerSetup{
        kRelay, kRelayPort, 0, 0, {peers::Rule{peers::ProbeKind::kGlobal, -1, {true}}}});
    for (Case& c : cases) {
        test_log::LogMark mark;
        const int rc = lab().client().in([&] {
            std::vector<model::ProcessGroup> global;
            model::ServerInfo none;
            model::ServerFileInfo t = tree();
            return AccMgr::instance().start(0, c.game, global, none, none, t, c.area);
        });
        EXPECT_EQ(rc, -1) << c.log;
        // Prints the log captured since the mark when the expected line is missing.
        EXPECT_TRUE(mark.has(c.log)) << c.log << "\n" << mark.since();
    }
    EXPECT_TRUE(journal_.empty());
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(reports_.empty());
}

}  // namespace
