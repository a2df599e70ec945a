// The node choice window headless on the program's skin, with a scripted
// ping and a recorded start.
#include "vestorila/ui/node_choose_wnd.h"

#include <arpa/inet.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/ui/ui_test_support.h"
#include "uikit/ui_skin_pack.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/wnd_globals.h"

using namespace uikit;

namespace {

// Holds what the start callback last received: how often it ran, the node, the mode and the area.
// A case checks these after a click, and a case that loops resets it with `started_ = {}` so each
// run counts from zero.
struct Started {
    int calls = 0;
    std::optional<model::ServerInfo> node;
    std::optional<std::int32_t> mode;
    std::string area;
};

// A screen of 1366 x 768 (a laptop's), on which nothing is drawn.
class SmallScreen : public uitest::QuietDisplay {
public:
    // Reports a 1366 x 768 work area and draws nothing. Each Iterate only sleeps 2 ms, so a loop
    // that waits on this backend does not spin the processor.
    SmallScreen() { work_area = {0, 0, 1366, 768}; }
    void Iterate(int) override { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

// Sets up a game with two areas, a server file with two nodes and services that only record what
// they are asked, so a case checks the window through `started_`, `tips_` and `ping_`.
class NodeWndTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        // The program's skin folders are packed into a password-protected zip and loaded as the
        // resource source. If packing fails, SetUp stops and the pack error is printed.
        const std::string path = uitest::temp_dir() + "/node-skin.zip";
        std::string error;
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(path, true, uitest::kPassword));
        // Set back to 96 for every case, because cases that loop over DPIs change the global.
        dpi_global = 96;
        register_program_controls();

        // Two areas, 亚服 (id 51) and 美服 (id 52), both with acc_mode 28. Since `saved_` names 美服,
        // opening on the node tab selects area index 1.
        game_.game_id = 5;
        game_.name = "Valorant";
        for (auto [name, id] : {std::pair<const char*, int>{"亚服", 51}, {"美服", 52}}) {
            model::AreaGameInfo a;
            a.game_area = name;
            a.area_game_id = id;
            a.acc_mode = 28;
            a.acc_line_type = 7;
            game_.area_game_info.push_back(a);
        }
        model::ServerEntry entry;
        entry.entry_name = "common_acc_node";
        model::ServerGroup g1, g2;
        g1.group_name = "sh";
        g1.servers = {{"10.1.0.1", 7001, "上海-01"}};
        g2.group_name = "hk";
        g2.servers = {{"10.1.0.2", 7002, "香港-02"}};
        entry.groups = {g1, g2};
        server_file_.entrys = {entry};

        // Counts each call and keeps its node, mode and area, so a case can tell whether the
        // automatic node was used (no node) or a chosen one.
        s_.start = [this](const model::GameInfo&, std::optional<model::ServerInfo> node,
                          std::optional<std::int32_t> mode, const std::string& area) {
            ++started_.calls;
            started_.node = std::move(node);
            started_.mode = mode;
            started_.area = area;
        };
        // Returns `saved_` for any area id. A case changes `saved_` before open() to choose which
        // area is preselected, or to match none.
        s_.saved_area = [this](std::int32_t) { return saved_; };
        s_.node_records = [](std::int32_t) { return std::vector<model::NodeRecord>{}; };
        s_.server_file = [this]() -> const model::ServerFileInfo& { return server_file_; };
        // The ping's state outlives the case: a run of a closed window ends
        // on its detached thread after the window (and maybe the case) went.
        s_.ping = [ping = ping_](std::vector<acc::ping_entry>& probes,
                                 acc::map_ret_best_line_server&) {
            // Done's destructor raises `finished` on every return path, so a case can see that the
            // run really ended, even after its window is gone.
            struct Done {
                std::atomic<int>& n;
                ~Done() { ++n; }
            } done{ping->finished};
            // While `hold` is true the run stays busy. A case uses this to keep ping_running()
            // true while it checks the waiting state.
            while (ping->hold.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // `sent` is read once per run. When it is false, every probe reports send_time 0 and
            // delay 0, and the run returns -1, the failed result that the window shows as dashes.
            const bool sent = ping->sent.load();
            for (acc::ping_entry& p : probes) {
                in_addr a{};
                inet_pton(AF_INET, "10.1.0.2", &a);
                p.average_delay = p.ip == a.s_addr ? 20 : 70;
                p.send_time[0] = sent ? 1 : 0;
                if (!sent)
                    p.average_delay = 0;
            }
            return sent ? 0 : -1;
        };
        // Records each tip's text instead of showing it, so a case can count the tips and compare
        // their wording.
        s_.tip = [this](WindowHandle, const std::u16string& text) { tips_.push_back(text); };
    }
    // The loop is reset after the window goes, so messages it posted cannot reach the next case's
    // window.
    void TearDown() override {
        if (wnd_ && wnd_->IsAlive())
            wnd_->DestroyWindow();
        wnd_.reset();
        MessageLoop::instance().Reset();
        HeadlessTest::TearDown();
    }

    // Builds the window on the given tab (0 area, 1 node, 2 mode) and lays it out once. Every
    // error the paint manager logged during the build becomes a test failure.
    NodeChooseWnd& open(int tab) {
        wnd_ = std::make_unique<NodeChooseWnd>(&game_, tab, s_);
        EXPECT_NE(wnd_->Create(kNoWindow, "", WS_VISIBLE, 0), kNoWindow);
        wnd_->GetPaintManager()->LayoutIfNeeded();
        for (const auto& e : wnd_->GetPaintManager()->GetErrors())
            ADD_FAILURE() << e;
        return *wnd_;
    }
    CControlUI* find(const std::string& name) { return wnd_->GetPaintManager()->FindControl(name); }
    void pump() {
        while (MessageLoop::instance().Pump()) {
        }
    }
    // Pumps until the ping run's rows are there.
    void wait_rows() {
        // First waits up to 6000 × 5 ms (30 s) for the ping thread. Then it pumps up to 100 times,
        // so the window handles what the finished run left in the loop and makes node_list
        // visible.
        for (int i = 0; i < 6000 && wnd_->ping_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int i = 0; i < 100 && !find("node_list")->IsVisible(); ++i) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        wnd_->GetPaintManager()->LayoutIfNeeded();
    }
    // Renders the window off screen and writes a PNG to test-artifacts beside the binary
    // directory, for a person to look at. Nothing is compared against it.
    void screenshot(const std::string& name) {
        const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
        std::filesystem::create_directories(dir);
        cairo_surface_t* s = wnd_->GetPaintManager()->RenderToSurface();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(cairo_surface_write_to_png(s, (dir + "/" + name).c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }

    model::GameInfo game_;
    model::ServerFileInfo server_file_;
    NodeChooseServices s_;
    std::string saved_ = "美服";
    // Kept behind a shared_ptr, which the ping lambda captures by value, so a detached run can
    // still touch these flags after the fixture is destroyed.
    struct PingState {
        std::atomic<bool> hold{false};
        std::atomic<bool> sent{true};
        std::atomic<int> finished{0};
    };
    std::shared_ptr<PingState> ping_ = std::make_shared<PingState>();
    Started started_;
    std::vector<std::u16string> tips_;
    std::unique_ptr<NodeChooseWnd> wnd_;
};

// Runs once at 96 and once at 144 DPI. Each pass opens a fresh window and clears `started_`, so
// the checks do not see the previous pass.
TEST_F(NodeWndTest, PingedNodesSortedAndTheSelectedOneStarted) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        dpi_global = dpi;
        started_ = {};
        NodeChooseWnd& w = open(1);
        EXPECT_EQ(w.selected_area_index(), 1) << "the saved area";
        EXPECT_EQ(find("area_name")->GetText(), "美服");
        wait_rows();
        ASSERT_EQ(w.rows().size(), 2u);
        EXPECT_EQ(w.rows()[0]->server().ip, "10.1.0.2") << "the lower delay first";
        EXPECT_EQ(find("global_delay")->GetText(), "20ms");
        EXPECT_EQ(w.rows()[0]->front_btn()->GetBkColor(), 0xFF1E2566u);
        screenshot("node_choose_" + std::to_string(dpi) + ".png");

        // The second row chosen, then confirmed; all modes still allowed:
        // no mode passed.
        uitest::click_at(&w, uitest::centre_of(w.rows()[1]->front_btn()));
        pump();
        EXPECT_EQ(w.selected_node_index(), 1) << "a click on the row's figures selects it";
        EXPECT_EQ(w.rows()[0]->front_btn()->GetBkColor(), 0u);
        EXPECT_EQ(w.rows()[1]->front_btn()->GetBkColor(), 0xFF1E2566u);
        ASSERT_TRUE(uitest::click(&w, "ok_btn"));
        pump();
        EXPECT_EQ(started_.calls, 1);
        ASSERT_TRUE(started_.node.has_value());
        EXPECT_EQ(started_.node->ip, "10.1.0.1");
        EXPECT_EQ(started_.mode, std::nullopt);
        EXPECT_EQ(started_.area, "美服");
        // The window and the loop are cleared inside the loop, so the 144 DPI pass starts without
        // the first pass's window or its posted messages.
        wnd_.reset();
        MessageLoop::instance().Reset();
    }
    // Restores the default for the cases that run after this one.
    dpi_global = 96;
}

TEST_F(NodeWndTest, WithoutAnAreaNothingStartsAndTheNodeTabAsksForOne) {
    // Matches neither area, so nothing is preselected and the name shows the placeholder text.
    saved_ = "gone";
    NodeChooseWnd& w = open(1);
    EXPECT_EQ(w.selected_area_index(), -1);
    EXPECT_EQ(find("area_name")->GetText(), "区服待定");
    EXPECT_TRUE(find("area_panel")->IsVisible());
    w.show_node_panel();
    ASSERT_EQ(tips_.size(), 1u);
    EXPECT_EQ(tips_[0], u"请先选择区服");
    for (const char* b : {"refresh_btn", "ok_btn", "auto_btn"})
        w.GetPaintManager()->SendNotify(find(b), "click");
    w.start_with_choice(true, std::nullopt);
    pump();
    EXPECT_EQ(started_.calls, 0);
    EXPECT_FALSE(w.ping_running());
}

TEST_F(NodeWndTest, OkWithoutRowsTakesTheAutomaticNodeAndARefreshWaits) {
    // Holds the run, so the window is still waiting while the case checks the panel, a second
    // StartPing and an early start.
    ping_->hold = true;
    NodeChooseWnd& w = open(1);
    EXPECT_TRUE(w.ping_running());
    EXPECT_TRUE(find("wait_ping_panel")->IsVisible());
    w.StartPing();  // ignored while the run goes on
    EXPECT_TRUE(w.ping_running());
    // There are no rows yet, so confirming takes the automatic node: the start gets no node.
    w.start_with_choice(true, std::nullopt);
    EXPECT_EQ(started_.calls, 1);
    EXPECT_FALSE(started_.node.has_value()) << "no rows: the automatic node";
    // Releases the run and waits for its rows, so the thread ends before TearDown destroys the
    // window.
    ping_->hold = false;
    wait_rows();
}

TEST_F(NodeWndTest, ARunThatSentNothingShowsDashes) {
    // Every probe reports nothing sent and the run returns -1, so all three delay fields show
    // "--".
    ping_->sent = false;
    NodeChooseWnd& w = open(1);
    wait_rows();
    ASSERT_EQ(w.rows().size(), 2u);
    EXPECT_EQ(find("entry_delay")->GetText(), "--");
    EXPECT_EQ(find("global_delay")->GetText(), "--");
    EXPECT_EQ(find("load")->GetText(), "--");
}

TEST_F(NodeWndTest, AWindowClosedDuringARunLeavesNothingBehind) {
    // The run is held while the window is destroyed. It is released only after the window is gone,
    // so its result comes back with no window to take it.
    ping_->hold = true;
    open(1);
    EXPECT_TRUE(wnd_->ping_running());
    wnd_->DestroyWindow();
    wnd_.reset();  // the thread is detached, not destroyed joinable
    ping_->hold = false;
    // The late post goes to a dead handle and frees the job (a leak would be
    // reported at exit).
    for (int i = 0; i < 5000 && ping_->finished.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ping_->finished.load(), 1);
    // Gives the late post time to arrive, then pumps it inside this case rather than in a later
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pump();
}

TEST_F(NodeWndTest, AreaTabClickStartsAtOnceWithTheAutomaticNode) {
    // Tab 0 shows the area list and starts no ping.
    NodeChooseWnd& w = open(0);
    EXPECT_TRUE(find("area_panel")->IsVisible());
    ASSERT_FALSE(w.ping_running());
    // The first area item (亚服) of the first row.
    auto* list = dynamic_cast<CContainerUI*>(find("area_list"));
    ASSERT_NE(list, nullptr);
    // The first row of the area list holds one item per area plus spare items. With two areas, the
    // item at index 2 must be hidden.
    auto* row = dynamic_cast<CContainerUI*>(list->GetItemAt(0));
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->GetItemAt(2)->IsVisible()) << "items beyond the areas stay hidden";
    screenshot("node_choose_area_96.png");
    // Choosing an area from this tab starts at once. No ping ran, so no node is passed.
    w.GetPaintManager()->SendNotify(row->GetItemAt(0), "click");
    pump();
    EXPECT_EQ(started_.calls, 1);
    EXPECT_EQ(started_.area, "亚服");
    EXPECT_FALSE(started_.node.has_value());
}

TEST_F(NodeWndTest, ModePanelKeepsOneModeAndWritesItsChoiceOnAnOutsidePress) {
    NodeChooseWnd& w = open(2);
    wait_rows();
    auto opt = [&](int i) { return dynamic_cast<COptionUI*>(find("mode" + std::to_string(i))); };
    ASSERT_NE(opt(1), nullptr);
    EXPECT_EQ(w.selected_mode, 28);
    // With acc_mode 28, modes one to three start selected and mode four is disabled.
    EXPECT_TRUE(opt(1)->IsSelected() && opt(2)->IsSelected() && opt(3)->IsSelected());
    EXPECT_FALSE(opt(4)->IsSelected());
    EXPECT_FALSE(opt(4)->IsEnabled()) << "mode four is not allowed (28)";

    // Modes one and two can be cleared freely. Clearing the third, the last one selected, is
    // refused and shows one tip.
    opt(1)->Selected(false, true);
    opt(2)->Selected(false, true);
    EXPECT_TRUE(tips_.empty());
    opt(3)->Selected(false, true);
    EXPECT_TRUE(opt(3)->IsSelected()) << "the last one stays";
    ASSERT_EQ(tips_.size(), 1u);
    EXPECT_EQ(tips_[0], u"游戏加速最少需要一种加速模式");
    // The choice is only applied when the panel closes, so selected_mode still reads 28.
    EXPECT_EQ(w.selected_mode, 28) << "no effect while the panel is open";
    w.GetPaintManager()->LayoutIfNeeded();
    screenshot("mode_panel_96.png");
    const Rect panel = find("mode1")->GetParent()->GetPos();
    const Rect button = find("mode_select_btn")->GetPos();
    // Centred under the button it would pass the window's right edge: it is
    // moved in, to 12 pixels from that edge.
    EXPECT_EQ(panel.right, w.GetPaintManager()->GetClientSize().cx - 12);
    EXPECT_EQ(panel.top, button.bottom + 5);

    // A press outside the panel: the choice takes effect and the panel hides.
    w.SendMessage(WM_LBUTTONDOWN, 1, uitest::at({2, 2}));
    w.SendMessage(WM_LBUTTONUP, 0, uitest::at({2, 2}));
    // Only mode three is left, which the test expects as 16.
    EXPECT_EQ(w.selected_mode, 16);
    EXPECT_FALSE(find("mode1")->IsVisible());

    ASSERT_TRUE(uitest::click(&w, "auto_btn"));
    pump();
    EXPECT_EQ(started_.mode, 16) << "a narrowed set is passed on";
}

TEST_F(NodeWndTest, TheStartAsksWhileTheWindowIsOpenAndTheWindowClosesAfter) {
    // The start's questions run a nested loop: the window must still be
    // there, shown and taking no second choice, until the start returns.
    bool open_during = false, enabled_during = true;
    // Checks the window's state from inside the start, while it is still running.
    s_.start = [this, &open_during, &enabled_during](
                   const model::GameInfo&, std::optional<model::ServerInfo>,
                   std::optional<std::int32_t>, const std::string&) {
        ++started_.calls;
        // Handles pending messages the way a nested modal loop would. A close posted before the
        // start would run here.
        pump();  // what the question's modal loop does
        open_during = wnd_->IsAlive() && wnd_->IsWindowVisible();
        enabled_during = wnd_->IsWindowEnabled();
    };
    NodeChooseWnd& w = open(1);
    wait_rows();
    ASSERT_TRUE(uitest::click(&w, "ok_btn"));
    EXPECT_EQ(started_.calls, 1);
    EXPECT_TRUE(open_during) << "the window closed before the start's questions";
    // The window is disabled during the start, so a second choice cannot arrive through the nested
    // loop.
    EXPECT_FALSE(enabled_during);
    EXPECT_TRUE(w.IsAlive()) << "the close is posted, not done inside the start";
    pump();
    EXPECT_FALSE(w.IsAlive()) << "closed once the start returned";
}

TEST_F(NodeWndTest, RecordPanelOpensInsideTheWindowAndARecordStartsItsNode) {
    // The saved area 美服 has id 52, so the records are asked for that area.
    s_.node_records = [](std::int32_t area_game_id) {
        EXPECT_EQ(area_game_id, 52);
        return std::vector<model::NodeRecord>{
            {"香港-02", "12-14", "10.1.0.2", 7002},
            {"上海-01", "12-13", "10.1.0.1", 7001},
        };
    };
    // At 150 % on 1366 x 768 the window (1050 x 780) is drawn at 147 %: the
    // panel is placed at the window's own scale, not the screen's.
    static SmallScreen small;
    // One pass of the test: the DPI to set, the screen backend (null for the default) and the DPI
    // the window is expected to be drawn at. On the small screen, 144 becomes 141.
    struct Run {
        int dpi;
        Backend* screen;
        int drawn_at;
    };
    for (const Run run : {Run{96, nullptr, 96}, Run{144, nullptr, 144}, Run{144, &small, 141}}) {
        const int dpi = run.dpi;
        const std::string name = std::to_string(dpi) + (run.screen != nullptr ? "_1366x768" : "");
        SCOPED_TRACE(name);
        dpi_global = dpi;
        started_ = {};
        MessageLoop::instance().SetBackend(run.screen);
        NodeChooseWnd& w = open(1);
        EXPECT_EQ(w.GetPaintManager()->GetDPI(), run.drawn_at);
        wait_rows();
        ASSERT_TRUE(uitest::click(&w, "node_record_btn"));
        w.GetPaintManager()->LayoutIfNeeded();
        auto* wnd_panel = dynamic_cast<CContainerUI*>(find("wnd_panel"));
        ASSERT_NE(wnd_panel, nullptr);
        // The record panel is added as the last child of wnd_panel. Being inside the window is
        // what this test checks.
        CControlUI* panel = wnd_panel->GetItemAt(wnd_panel->GetCount() - 1);
        ASSERT_EQ(panel->GetClass(), "CNodeRecordPanelUI");
        const Rect p = panel->GetPos();
        const Size client = w.GetPaintManager()->GetClientSize();
        EXPECT_GE(p.left, 0);
        EXPECT_GE(p.top, 0);
        EXPECT_LE(p.right, client.cx);
        EXPECT_LE(p.bottom, client.cy);
        const Rect button = find("node_record_btn")->GetPos();
        EXPECT_LE(p.bottom, button.top) << "above the button: there is no room under it";
        // 5 units over it, at the window's scale (within the rounding of a
        // scale to a whole percent, 0.5 % of the button's height in the window).
        EXPECT_NEAR(button.top - p.bottom, w.GetPaintManager()->Scale(5), 5);
        screenshot("node_records_" + name + ".png");

        // The second record, clicked where it is drawn: its node starts.
        auto* root = dynamic_cast<CContainerUI*>(dynamic_cast<CContainerUI*>(panel)->GetItemAt(0));
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(root->GetCount(), 2);
        // Each row shows the record's time, then the node's name.
        EXPECT_EQ(root->GetItemAt(0)->GetText(), "12-14 香港-02");
        // The second record is 上海-01, so its address, port and name reach the start unchanged.
        uitest::click_at(&w, uitest::centre_of(root->GetItemAt(1)));
        pump();
        EXPECT_EQ(started_.calls, 1);
        ASSERT_TRUE(started_.node.has_value());
        EXPECT_EQ(started_.node->ip, "10.1.0.1");
        EXPECT_EQ(started_.node->port, 7001);
        EXPECT_EQ(started_.node->name, "上海-01");
        wnd_.reset();
        MessageLoop::instance().Reset();
        MessageLoop::instance().SetBackend(nullptr);
    }
    dpi_global = 96;
}

}  // namespace
