// The road from a start request to a running acceleration and back, with a
// fake engine, a fake process table and scripted answers to the tips.
#include "vestorila/ui/acc_road.h"
#include "vestorila/ui/accframent.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/userdatastore.h"

namespace {

// Logs each call's name in order. start_rc is what start_ove_trin returns; start_acc keeps the
// mode, the area and the first of its two servers; acc_failure hands back whatever failure a test
// put in.
struct FakeEngine : AccEngine {
    int start_rc = 0;
    std::vector<std::string> calls;
    std::int32_t mode = -1;
    std::string area;
    model::ServerInfo server;
    int start_ove_trin() override {
        calls.push_back("start_ove_trin");
        return start_rc;
    }
    int start_acc(std::int32_t m, const model::GameInfo&, const std::vector<model::ProcessGroup>&,
                  const std::string& a, const model::ServerInfo& s, const model::ServerInfo&,
                  const model::ServerFileInfo&) override {
        calls.push_back("start_acc");
        mode = m;
        area = a;
        server = s;
        return 0;
    }
    int stop_acc() override {
        calls.push_back("stop_acc");
        return 0;
    }
    bool restore_after_engine_gone() override {
        calls.push_back("restore");
        return false;
    }
    core::AccFailure failure;
    core::AccFailure acc_failure() override { return failure; }
};

// find compares the lower-cased name against running, which must therefore hold lower-case names.
// A found name is held until end_found counts it as ended or release drops it. looked_for keeps
// every query in order, so the search order can be checked.
struct FakeProcesses : GameProcessFinder {
    std::set<std::string> running;  // image names, lower case
    std::vector<std::string> looked_for, held;
    int ended = 0;
    bool find(const std::string& name) override {
        looked_for.push_back(name);
        std::string low = name;
        for (char& c : low)
            c = static_cast<char>(tolower(c));
        if (running.count(low) == 0)
            return false;
        held.push_back(name);
        return true;
    }
    void end_found() override {
        ended += static_cast<int>(held.size());
        held.clear();
    }
    void release() override { held.clear(); }
};

// Records which of the three card calls came last, as a word.
struct Card : core::GameCard {
    std::string state = "idle";
    void show_acc_progress() override { state = "starting"; }
    void show_acc_done() override { state = "accelerated"; }
    void hide_acc_state() override { state = "idle"; }
};

model::ProcessAccInfo proc(const std::string& name) {
    model::ProcessAccInfo p;
    p.str_process_name = name;
    return p;
}

// Every area made here allows mode 28.
model::AreaGameInfo area(const std::string& name, std::int32_t id) {
    model::AreaGameInfo a;
    a.game_area = name;
    a.area_game_id = id;
    a.acc_mode = 28;
    return a;
}

class AccRoadTest : public ::testing::Test {
protected:
    // The store is given an empty folder.
    AccRoadTest() : store([] { return std::string(); }) {
        // Two global groups share the name "launcher". Only the first is expected to be used, and
        // its SVCHOST.EXE checks that the svchost filter ignores case.
        catalogue.global_process.push_back({});
        catalogue.global_process.back().name = "launcher";
        catalogue.global_process.back().process_info = {proc("Launcher.exe"), proc("SVCHOST.EXE")};
        catalogue.global_process.push_back({});
        catalogue.global_process.back().name = "launcher";
        catalogue.global_process.back().process_info = {proc("second_launcher_group.exe")};

        one.game_id = 7;
        one.name = "One";
        one.area_game_info = {area("Asia", 71)};
        one.area_game_info[0].process_info = {proc("one.exe")};

        multi.game_id = 8;
        multi.name = "Multi";
        // North has no processes. South lists an svchost of its own, names one global group that
        // exists and one ("missing") that does not, and uses the common group "anti".
        multi.area_game_info = {area("North", 81), area("South", 82)};
        multi.area_game_info[1].process_info = {proc("svchost.exe"), proc("multi.exe")};
        multi.area_game_info[1].global_process_used = {"launcher", "missing"};
        multi.area_game_info[1].game_common_process_used = {"anti"};
        multi.game_common_process.push_back({});
        multi.game_common_process.back().name = "anti";
        multi.game_common_process.back().process_info = {proc("anti.exe")};

        // Each callback leaves a trace in events, tips, tip_buttons or posted, so a test can
        // compare the whole sequence the road produced.
        AccRoadServices s;
        s.acc = &acc;
        s.store = &store;
        s.engine = &engine;
        s.processes = &processes;
        s.catalogue = [this]() -> const model::GameConfig& { return catalogue; };
        s.server_file = [this]() -> const model::ServerFileInfo& { return server_file; };
        s.signed_in = [this] { return signed_in; };
        s.need_login = [this] { events.push_back("need_login"); };
        s.tip = [this](const std::u16string& text, const std::string& ok, const std::string& cancel,
                       bool show_cancel, bool* option) {
            tips.push_back(text);
            tip_buttons.push_back(ok + "/" + (show_cancel ? cancel : std::string("-")));
            // When the road passes an option flag, it gets the value of tick, scripted per case.
            if (option != nullptr)
                *option = tick;
            // With no answer scripted the tip is confirmed with 1, so tests that never set answers
            // go straight through.
            if (answers.empty())
                return 1;
            const int a = answers.front();
            answers.pop_front();
            return a;
        };
        s.add_game_card = [this](const model::GameInfo& g, bool start) {
            events.push_back("card " + g.name + (start ? " start" : " add"));
        };
        s.show_home = [this] { events.push_back("home"); };
        s.choose_node = [this](const model::GameInfo& g, int tab) {
            events.push_back("node_wnd " + g.name + " " + std::to_string(tab));
            // Lets a test act while the node window is "open", such as starting a game with a
            // chosen area from inside it.
            if (on_node_wnd)
                on_node_wnd();
        };
        s.post_acc_result = [this](std::int64_t r) { posted.push_back(r); };
        s.show_acc_page = [this] { events.push_back("acc_page"); };
        s.show_main_pages = [this] { events.push_back("main_pages"); };
        road = std::make_unique<AccRoad>(s);
    }

    // Always a real start (not just adding the card), with an optional node, mode and area.
    void start(const model::GameInfo& g, const std::string& a = "",
               std::optional<model::ServerInfo> node = std::nullopt, std::int32_t mode = 0) {
        road->start_acc_game(g, true, node, mode, a);
    }

    core::AccGameMgr acc;
    core::UserDataStore store;
    FakeEngine engine;
    FakeProcesses processes;
    model::GameConfig catalogue;
    model::ServerFileInfo server_file;
    model::GameInfo one, multi;
    bool signed_in = true;
    bool tick = false;
    std::deque<int> answers;
    std::vector<std::u16string> tips;
    std::vector<std::string> tip_buttons, events;
    std::vector<std::int64_t> posted;
    std::function<void()> on_node_wnd;
    std::unique_ptr<AccRoad> road;
};

TEST(AccArea, ChosenFromArgumentOnlyAreaOrRememberedOne) {
    model::GameInfo single, several;
    single.area_game_info = {area("Only", 1)};
    several.area_game_info = {area("A", 1), area("B", 2)};
    struct Case {
        const model::GameInfo* game;
        std::string arg, remembered, want;
    } cases[] = {
        {&several, "B", "A", "B"},      // the argument wins
        {&single, "", "Gone", "Only"},  // one area whatever was remembered
        {&several, "", "A", "A"},       // remembered
        {&several, "", "Gone", ""},     // remembered but no longer in the catalogue
        {&several, "", "", ""},         // none
        {&several, "", "a", ""},        // names compare exactly
    };
    // Each case takes the game, the area argument and the remembered area, and expects the area
    // chosen ("" when none fits).
    for (const Case& c : cases)
        EXPECT_EQ(choose_acc_area(*c.game, c.arg, c.remembered), c.want)
            << c.arg << "|" << c.remembered;
}

TEST_F(AccRoadTest, NotSignedInAsksForTheSignInAndChangesNothing) {
    // While signed out the start only asks for the sign-in: no game, no engine call.
    signed_in = false;
    start(one);
    EXPECT_EQ(events, std::vector<std::string>{"need_login"});
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(AccRoadTest, AddingOnlyPutsTheGameInTheLibrary) {
    // With start false the card is added and the home page shown; nothing starts.
    road->start_acc_game(one, false, std::nullopt, 0, "");
    EXPECT_EQ(events, (std::vector<std::string>{"card One add", "home"}));
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(AccRoadTest, OneAreaStartsTheEngineWithTheChoice) {
    Card card;
    acc.add_game_card(7, &card);
    model::ServerInfo node{"10.0.0.1", 9000, "n1"};
    // The node and mode 16 are held until the engine is ready: the start itself only launches the
    // engine.
    start(one, "", node, 16);
    EXPECT_EQ(acc.acc_game_id, 7);
    EXPECT_EQ(acc.acc_state, 1);
    EXPECT_EQ(acc.acc_game_area, "Asia");
    EXPECT_EQ(card.state, "starting");
    EXPECT_EQ(engine.calls, std::vector<std::string>{"start_ove_trin"});

    // start_acc is called only now, with the single area "Asia" and the node given at the start.
    road->on_engine_ready();
    EXPECT_EQ(engine.mode, 16);
    EXPECT_EQ(engine.area, "Asia");
    EXPECT_EQ(engine.server, node);

    // Result 0 takes the state from 1 to 2, sets the start time, marks the card accelerated and
    // shows the page.
    road->on_acc_result(0);
    EXPECT_EQ(acc.acc_state, 2);
    EXPECT_GT(acc.acc_start_time, 0);
    EXPECT_EQ(card.state, "accelerated");
    EXPECT_EQ(events.back(), "acc_page");

    // The stop undoes all of it: no game, state 0, card idle, stop_acc sent, main pages back.
    road->stop_acc_game();
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_EQ(acc.acc_state, 0);
    EXPECT_EQ(card.state, "idle");
    EXPECT_EQ(engine.calls.back(), "stop_acc");
    EXPECT_EQ(events.back(), "main_pages");
    // The card lives on this test's stack, so it is removed before it goes out of scope.
    acc.remove_game_card(7, &card);
}

TEST_F(AccRoadTest, AStaleRememberedAreaOpensTheNodeWindow) {
    // "Removed" is not an area of multi, so the remembered choice is ignored and the node window
    // opens on tab 0.
    store.set_area_game_selected(8, "Removed");
    start(multi);
    EXPECT_EQ(events.back(), "node_wnd Multi 0");
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_TRUE(engine.calls.empty());

    store.set_area_game_selected(8, "South");
    start(multi);
    EXPECT_EQ(acc.acc_game_area, "South");
    EXPECT_EQ(engine.calls, std::vector<std::string>{"start_ove_trin"});
}

TEST_F(AccRoadTest, ProcessListOrderAndTheSvchostFilter) {
    // Expected queries: the area's own processes (multi.exe; its svchost.exe skipped), then
    // Launcher.exe from the first "launcher" group only (SVCHOST.EXE skipped, the second group
    // unused), nothing for "missing", then anti.exe from the common group.
    start(multi, "South");
    EXPECT_EQ(processes.looked_for,
              (std::vector<std::string>{"multi.exe", "Launcher.exe", "anti.exe"}))
        << "own, then the first global group of the name, then the game's; no svchost";
}

TEST_F(AccRoadTest, CloseSettingDecidesWhetherToAskAndToEnd) {
    processes.running = {"one.exe"};
    struct Case {
        std::int32_t setting;
        int answer;
        bool tick;
        int asked, ended;
        std::int32_t setting_after;
    } cases[] = {
        {0, 1, false, 1, 1, 0}, {0, 2, false, 1, 0, 0}, {0, 1, true, 1, 1, 1},
        {0, 2, true, 1, 0, 2},  {0, 5, true, 1, 0, 2},  {1, 0, false, 0, 1, 1},
        {2, 0, false, 0, 0, 2},
    };
    for (const Case& c : cases) {
        store.set_acc_show_close_process_tip(c.setting);
        // Reset for every case, because starting while a game is current would ask about switching
        // instead.
        acc.reset_acc_game();
        tips.clear();
        tip_buttons.clear();
        processes.ended = 0;
        answers = {c.answer};
        tick = c.tick;
        start(one);
        // The trace encodes the case: setting 0, answer 5, tick true gives 51.
        SCOPED_TRACE(c.setting * 100 + c.answer * 10 + c.tick);
        EXPECT_EQ(static_cast<int>(tips.size()), c.asked);
        if (c.asked == 1) {
            EXPECT_EQ(tips[0], u"检查到游戏进程已开启，为了更好的加速效果，将帮您把游戏进程关闭!");
            EXPECT_EQ(tip_buttons[0], "确定/不关闭");
        }
        EXPECT_EQ(processes.ended, c.ended);
        EXPECT_EQ(store.get_acc_show_close_process_tip(), c.setting_after);
        EXPECT_TRUE(processes.held.empty()) << "nothing is held after the decision";
        EXPECT_EQ(acc.acc_state, 1) << "the start goes on in every case";
    }
    // With setting 0 again but nothing running, there is nothing to ask about.
    processes.running.clear();
    store.set_acc_show_close_process_tip(0);
    acc.reset_acc_game();
    tips.clear();
    start(one);
    EXPECT_TRUE(tips.empty()) << "no process running: no question";
}

TEST_F(AccRoadTest, OnlyTheConfirmingAnswerSwitches) {
    start(one);
    // Answers 2, 5 and 0 all keep game 7: only 1 switches.
    for (int answer : {2, 5, 0}) {
        answers = {answer};
        start(multi, "North");
        EXPECT_EQ(acc.acc_game_id, 7) << answer;
        EXPECT_EQ(tips.back(), u"正在加速中，是否切换？");
    }
    Card old_card;
    acc.add_game_card(7, &old_card);
    answers = {1};
    engine.calls.clear();
    start(multi, "North");
    EXPECT_EQ(acc.acc_game_id, 8);
    EXPECT_EQ(old_card.state, "idle");
    EXPECT_EQ(engine.calls, std::vector<std::string>{"start_ove_trin"})
        << "the new engine start ends the old engine; no stop in between";
    acc.remove_game_card(7, &old_card);
}

// Confirming a switch to multi, which has neither an area nor a remembered one, opens the node
// window. The window returns with no choice, so the old game is dropped and its engine stopped.
TEST_F(AccRoadTest, AnAbandonedSwitchStopsTheOldEngine) {
    start(one);
    road->on_acc_result(0);
    engine.calls.clear();
    answers = {1};
    start(multi);  // no area: the node window opens and is closed
    EXPECT_EQ(events.back(), "node_wnd Multi 0");
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_EQ(engine.calls, std::vector<std::string>{"stop_acc"});

    // A choice made in the window starts the new game: no stop then.
    start(one);
    road->on_acc_result(0);
    engine.calls.clear();
    answers = {1};
    // The node window's stub starts multi with "South" before returning, so the switch completes
    // and no stop_acc is sent.
    on_node_wnd = [this] { road->start_acc_game(multi, true, std::nullopt, 0, "South"); };
    start(multi);
    EXPECT_EQ(acc.acc_game_id, 8);
    EXPECT_EQ(engine.calls, std::vector<std::string>{"start_ove_trin"});
}

TEST_F(AccRoadTest, AMissingEngineGivesTheFailureTipAndNoCurrentGame) {
    // The failing engine start is posted as result -1 rather than handled at once; the test feeds
    // it back the way the window's message would.
    engine.start_rc = -1;
    Card card;
    acc.add_game_card(7, &card);
    start(one);
    ASSERT_EQ(posted, std::vector<std::int64_t>{-1});
    road->on_acc_result(posted[0]);
    EXPECT_EQ(tips.back(), u"加速失败，请重新尝试");
    // "-" means the tip was shown without its cancel button.
    EXPECT_EQ(tip_buttons.back(), "确定/-");
    EXPECT_EQ(acc.acc_game_id, 0);
    EXPECT_EQ(acc.acc_state, 0);
    EXPECT_EQ(card.state, "idle");
    EXPECT_EQ(engine.calls.back(), "stop_acc");
    acc.remove_game_card(7, &card);
}

TEST_F(AccRoadTest, AFailureTheControllerCanExplainSaysWhatToDo) {
    using C = core::AccFailureCause;
    const struct {
        core::AccFailure failure;
        std::u16string tip;
    } cases[] = {
        {{C::kNotInGroup, "lin", "vestorila"},
         u"加速失败：当前用户 lin 不在 vestorila 组中。请让管理员执行 sudo usermod -aG vestorila "
         u"lin，然后重新登录。"},
        {{C::kGroupNotActive, "lin", "vestorila"},
         u"加速失败：已加入 vestorila 组，但需要重新登录后才能生效。"},
        {{C::kAdapterUnusable, "lin", ""},
         u"加速失败：虚拟网卡设备 /dev/net/tun 不可用，请联系管理员。"},
        {{C::kEngineMissing, "lin", ""}, u"加速失败：加速引擎缺失或权限不完整，请重新安装。"},
        {{C::kEngineIncomplete, "lin", "vestorila"},
         u"加速失败：加速引擎缺失或权限不完整，请重新安装。"},
        {{C::kOther, "lin", "vestorila"}, u"加速失败，请重新尝试"},
    };
    // Each cause gives its own text, except kEngineMissing and kEngineIncomplete, which share one.
    // kOther gets the same generic text as an unexplained failure. The group name appears only for
    // the group causes.
    for (const auto& c : cases) {
        engine.failure = c.failure;
        engine.calls.clear();
        start(one);
        road->on_acc_result(-1);
        EXPECT_EQ(tips.back(), c.tip) << static_cast<int>(c.failure.cause);
        EXPECT_EQ(tip_buttons.back(), "确定/-");
        // Whatever the cause, the start is given up as before.
        EXPECT_EQ(acc.acc_game_id, 0);
        EXPECT_EQ(engine.calls.back(), "stop_acc");
    }
}

TEST_F(AccRoadTest, ResultsAndEngineEndFollowTheState) {
    // A result while nothing starts (stopped meanwhile) changes nothing.
    road->on_acc_result(0);
    road->on_acc_result(-1);
    EXPECT_EQ(acc.acc_state, 0);
    EXPECT_TRUE(tips.empty());

    // The engine ending with no game current: only the controller's restore
    // (it alone knows whether an acceleration ran).
    road->on_engine_gone();
    EXPECT_EQ(engine.calls, std::vector<std::string>{"restore"});

    // Ending while starting and while accelerating: stopped as by the user.
    for (bool running : {false, true}) {
        // Both while starting (state 1) and while accelerated (state 2), an engine that goes away
        // gets restore, then stop_acc, and the main pages are shown.
        start(one);
        if (running)
            road->on_acc_result(0);
        engine.calls.clear();
        road->on_engine_gone();
        EXPECT_EQ(acc.acc_game_id, 0);
        EXPECT_EQ(engine.calls, (std::vector<std::string>{"restore", "stop_acc"}));
        EXPECT_EQ(events.back(), "main_pages");
    }

    // An engine that connects after the start was given up is told to stop.
    engine.calls.clear();
    // With no game current, a ready engine is told to stop instead of being given a start.
    road->on_engine_ready();
    EXPECT_EQ(engine.calls, std::vector<std::string>{"stop_acc"});
}

TEST(AccPageFigures, LineReportsGiveTheFiguresShown) {
    struct Case {
        std::int32_t entry, global, gateway;
        std::vector<std::int32_t> delays;
        std::string entry_text, global_text, loss_text, gateway_text, rest_text;
    } cases[] = {
        {80, 50, 5, {}, "50", "80", "0", "5ms", "75ms"},  // swapped
        {10, -1, 5, {}, "--", "10", "0", "5ms", "5ms"},   // entry 10 > -1: swapped
        {-1, -1, -1, {}, "--", "--", "0", "--", "--"},
        {30, 40, 0, {}, "30", "40", "0", "1ms", "39ms"},   // gateway 0
        {30, 40, 600, {}, "30", "40", "0", "--", "40ms"},  // gateway lost
        {30, 40, -1, {}, "30", "40", "0", "--", "40ms"},
        {30, 40, 700, {600, 600, 20}, "30", "40", "66", "--", "40ms"},
    };
    for (const Case& c : cases) {
        core::AccPingInfo info;
        info.entry_delay = c.entry;
        info.global_delay = c.global;
        info.gay_way_delay = c.gateway;
        info.global_vec_delay = c.delays;
        const LineFigures f = line_figures(info);
        SCOPED_TRACE(std::to_string(c.entry) + "/" + std::to_string(c.global) + "/" +
                     std::to_string(c.gateway));
        EXPECT_EQ(delay_text(f.entry, false), c.entry_text);
        EXPECT_EQ(delay_text(f.global, false), c.global_text);
        EXPECT_EQ(delay_text(f.loss, false), c.loss_text);
        EXPECT_EQ(delay_text(f.gateway, true), c.gateway_text);
        EXPECT_EQ(delay_text(f.without_gateway, true), c.rest_text);
    }
    // Fifty samples, five of them at 600, so the loss is 10.
    core::AccPingInfo fifty;
    fifty.global_vec_delay.assign(50, 30);
    for (int i = 0; i < 5; ++i)
        fifty.global_vec_delay[static_cast<std::size_t>(i * 7)] = 600;
    EXPECT_EQ(line_figures(fifty).loss, 10);
}

TEST(AccPageFigures, ModeNamesAndElapsedTime) {
    EXPECT_STREQ(acc_mode_name(4), "模式一");
    EXPECT_STREQ(acc_mode_name(16), "模式三");
    EXPECT_STREQ(acc_mode_name(32), "模式四");
    EXPECT_STREQ(acc_mode_name(0), "未知模式");
    // 12 combines two mode bits and is not named as a mode of its own.
    EXPECT_STREQ(acc_mode_name(12), "未知模式");

    const std::int64_t start = 1'700'000'000'000;
    // Hours are not capped at two digits (100:02:03), and the extra 999 ms are dropped rather than
    // rounded.
    EXPECT_EQ(elapsed_text(start + (100 * 3600 + 2 * 60 + 3) * 1000 + 999, start), "100:02:03");
    EXPECT_EQ(elapsed_text(start + 59'999, start), "00:00:59");
    EXPECT_EQ(elapsed_text(start - 5'000, start), "00:00:00") << "clock set back";
}

TEST(AccPageTips, RowsForEveryCountAndTheFirstMatchingSet) {
    const int K = kKeFuUnit, S = kSwitchUnit;
    using Rows = std::vector<std::vector<int>>;
    // Tips fill rows of two, and the service (K) and switch (S) slots take the places left over.
    // With 3 tips only K fits and S is dropped; from 4 tips on, neither appears.
    EXPECT_EQ(tip_rows(0), (Rows{{K, S}}));
    EXPECT_EQ(tip_rows(1), (Rows{{0, K}, {S}}));
    EXPECT_EQ(tip_rows(2), (Rows{{0, 1}, {K, S}}));
    EXPECT_EQ(tip_rows(3), (Rows{{0, 1}, {2, K}}));
    EXPECT_EQ(tip_rows(4), (Rows{{0, 1}, {2, 3}}));
    EXPECT_EQ(tip_rows(5), (Rows{{0, 1}, {2, 3}, {4}})) << "the odd last tip gets its own row";

    model::GameInfo game;
    model::AccTip a, a2, b;
    a.name = "a";
    a.tip_info = {{"download", "A1", "https://a/1"}};
    a2.name = "a";
    a2.tip_info = {{"site", "A2", "https://a/2"}};
    b.name = "b";
    b.tip_info = {{"tutorial", "B1", "https://b/1"}, {"DOWNLOAD", "B2", "https://b/2"}};
    game.game_common_acc_tip = {a, a2, b};
    model::AreaGameInfo area;
    area.game_acc_tip = {"b", "missing", "a"};
    const std::vector<model::TipInfo> global = {{"site", "G", "https://g"}};
    std::vector<std::string> names;
    for (const model::TipInfo& t : compose_tips(global, game, area))
        names.push_back(t.name);
    // Global tips come first, then the common tips in the order the area names them. "missing"
    // adds nothing, only the first common tip named "a" is used (A2 is not), and B's two entries
    // keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"G", "B1", "B2", "A1"}));
}

}  // namespace

#include <arpa/inet.h>

#include "vestorila/ui/node_choice.h"

namespace {

// Builds a ping entry named "n" plus the address. The address is stored in network order by
// inet_pton. send_time[0] is set unless sent is false, so a probe counts as sent unless stated
// otherwise.
acc::ping_entry probe(std::uint32_t type, const char* ip, std::uint16_t port, std::uint32_t avg,
                      std::uint8_t loss = 0, std::uint8_t load = 0, bool sent = true) {
    acc::ping_entry e;
    e.type = type;
    e.name = std::string("n") + ip;
    inet_pton(AF_INET, ip, &e.ip);
    e.port = port;
    e.average_delay = avg;
    e.lost_persent = loss;
    e.load = load;
    if (sent)
        e.send_time[0] = 12345;
    return e;
}

TEST(NodeRows, PairedSortedWithTheEntryDelayNeverAboveTheGlobalOne) {
    using acc::kPingCommon;
    using acc::kPingGlobal;
    const std::vector<model::ServerInfo> servers = {{"10.0.0.1", 7000, "a"},
                                                    {"10.0.0.2", 7000, "b"},
                                                    {"10.0.0.3", 7000, "c"},
                                                    {"10.0.0.4", 7000, "half"},
                                                    {"10.0.0.1", 7000, "a again"}};
    const std::vector<acc::ping_entry> probes = {
        probe(kPingCommon, "10.0.0.1", 7000, 90),
        probe(kPingGlobal, "10.0.0.1", 7000, 60, 5, 1),
        probe(kPingCommon, "10.0.0.2", 7000, 600),
        probe(kPingGlobal, "10.0.0.2", 7000, 600, 100),
        probe(kPingCommon, "10.0.0.3", 7000, 20),
        probe(kPingGlobal, "10.0.0.3", 7000, 45, 0, 3),
        probe(kPingCommon, "10.0.0.4", 7000, 20),        // no global probe: no row
        probe(kPingGlobal, "10.0.0.1", 7000, 1, 0, 0)};  // a later duplicate: not used
    // Servers are paired with probes by address and port, and a server with no global probe gets
    // no row. A server listed twice gets a row each from the same probes, and the first probe of
    // each type is used. The entry delay is the smaller of common and global (90 and 60 give 60);
    // loss and load come from the global probe. Rows come out in rising delay.
    const std::vector<NodeRow> rows = make_node_rows(servers, probes);
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        std::string ip;
        std::int32_t entry, global, loss, load;
    } want[] = {{"10.0.0.3", 20, 45, 0, 3},
                {"10.0.0.1", 60, 60, 5, 1},  // common 90 > global 60
                {"10.0.0.1", 60, 60, 5, 1},  // listed twice: the same probes
                {"10.0.0.2", 600, 600, 100, 0}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].server.ip, want[i].ip);
        EXPECT_EQ(rows[i].server.port, 7000);
        EXPECT_EQ(rows[i].entry, want[i].entry);
        EXPECT_EQ(rows[i].global, want[i].global);
        EXPECT_EQ(rows[i].loss, want[i].loss);
        EXPECT_EQ(rows[i].load, want[i].load);
    }
}

TEST(NodeRows, ARunThatSentNothingShowsNoFigures) {
    const std::vector<model::ServerInfo> servers = {{"10.0.0.1", 7000, "a"},
                                                    {"10.0.0.2", 7000, "b"}};
    const std::vector<acc::ping_entry> probes = {
        probe(acc::kPingCommon, "10.0.0.1", 7000, 0, 0, 0, false),
        probe(acc::kPingGlobal, "10.0.0.1", 7000, 0, 0, 0, false),
        probe(acc::kPingCommon, "10.0.0.2", 7000, 30),
        probe(acc::kPingGlobal, "10.0.0.2", 7000, 40)};
    const std::vector<NodeRow> rows = make_node_rows(servers, probes);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].server.ip, "10.0.0.2") << "a probe never sent is never the best node";
    EXPECT_EQ(node_delay_text(rows[1].entry), "--");
    EXPECT_EQ(node_delay_text(rows[1].global), "--");
    EXPECT_EQ(node_loss_text(rows[1].loss), "--");
    EXPECT_STREQ(node_load_text(rows[1].load), "--");
}

TEST(NodeRows, FigureTexts) {
    EXPECT_EQ(node_delay_text(0), "0ms");
    EXPECT_EQ(node_delay_text(600), "600ms");
    EXPECT_EQ(node_loss_text(0), "0%");
    // Loads 0 to 3 have a text each; anything outside that range shows "--".
    const char* loads[] = {"低", "中", "高", "满"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(node_load_text(i), loads[i]);
    EXPECT_STREQ(node_load_text(7), "--");
    EXPECT_STREQ(node_load_text(-1), "--");
}

TEST(ModePanel, OptionsSelectionAndResult) {
    // 28 is 4|8|16, so the first three options are enabled and selected. Mode four (32) is not in
    // the set.
    ModeOptions o = mode_options(28, 28);
    EXPECT_EQ(o.enabled, (std::array<bool, 4>{true, true, true, false}));
    EXPECT_EQ(o.selected, (std::array<bool, 4>{true, true, true, false}));
    EXPECT_EQ(mode_result(o, 28), 28);
    // mode_to_pass gives nothing when the result equals the allowed set, and the result otherwise:
    // clearing option 0 leaves 24.
    EXPECT_EQ(mode_to_pass(mode_result(o, 28), 28), std::nullopt) << "all allowed: none passed";

    EXPECT_TRUE(set_mode_option(o, 0, false));
    EXPECT_EQ(mode_result(o, 28), 24);
    EXPECT_EQ(mode_to_pass(24, 28), 24);
    EXPECT_TRUE(set_mode_option(o, 1, false));
    EXPECT_FALSE(set_mode_option(o, 2, false)) << "the last one stays, with the tip";
    EXPECT_TRUE(o.selected[2]);
    EXPECT_EQ(mode_result(o, 28), 16);

    // Bits outside the four survive; a disabled option cannot be chosen.
    ModeOptions p = mode_options(28 | 64, 28 | 64);
    // Option 3's bit is not allowed, so although the call returns true the option stays off, and
    // the 64 bit passes through unchanged.
    EXPECT_TRUE(set_mode_option(p, 3, true));
    EXPECT_FALSE(p.selected[3]);
    EXPECT_EQ(mode_result(p, 28 | 64), 28 | 64);

    // No known bit: everything disabled and off; the set stays as it was.
    ModeOptions none = mode_options(64, 64);
    EXPECT_EQ(none.enabled, (std::array<bool, 4>{}));
    EXPECT_EQ(none.selected, (std::array<bool, 4>{}));
}

TEST(ModePanel, PositionCentredUnderTheButtonAtEveryDpi) {
    struct Case {
        int left, right, bottom, width, dpi, x, y;
    } cases[] = {
        {100, 200, 50, 120, 96, 90, 55},
        // At 144 DPI the anchor is in window pixels, the result unscaled with
        // MulDiv's rounding: 5 scales to 8, 96/144 to 0.67, so 83 gives 56.
        {150, 300, 75, 120, 144, 90, 56},
        {0, 0, 0, 0, 120, 0, 5},
    };
    // The panel is centred under the button and placed 5 below its bottom. In the first case the
    // centre is 150, minus half of 120 gives x 90, and 50 plus 5 gives y 55.
    for (const Case& c : cases) {
        const PanelPos p = panel_position(c.left, c.right, c.bottom, c.width, c.dpi);
        EXPECT_EQ(p.x, c.x) << c.dpi;
        EXPECT_EQ(p.y, c.y) << c.dpi;
    }
}

TEST(RecordPanel, KeptInsideTheWindowAboveAButtonNearItsBottom) {
    // The node window is 700x520 at 96 DPI; its record button sits at the
    // bottom left, so a panel of 240x200 under it would start at x -49 and
    // run 190 pixels past the bottom.
    struct Case {
        const char* what;
        int left, top, right, bottom, width, height, client_w, client_h, dpi, x, y;
    } cases[] = {
        {"bottom left: above the button, moved in from the left", 21, 470, 121, 504, 240, 200, 700,
         520, 96, 12, 265},
        {"the same at 144 DPI (window pixels in, layout units out)", 31, 705, 181, 756, 240, 200,
         1050, 780, 144, 12, 267},
        {"room below: under the button as placed", 300, 100, 400, 134, 240, 200, 700, 520, 96, 230,
         139},
        {"near the right edge: moved in from the right", 600, 100, 690, 134, 240, 200, 700, 520, 96,
         448, 139},
    };
    // Traces at 96 DPI: centre 71 minus 120 gives -49, moved in to 12, and with no room below the
    // panel goes above the button, at 470 - 200 - 5 = 265. Centre 645 minus 120 gives 525, but 525
    // + 240 passes 700, so x becomes 700 - 240 - 12 = 448.
    for (const Case& c : cases) {
        const PanelPos p = fit_panel(panel_position(c.left, c.right, c.bottom, c.width, c.dpi),
                                     c.width, c.height, c.top, c.client_w, c.client_h, c.dpi);
        EXPECT_EQ(p.x, c.x) << c.what;
        EXPECT_EQ(p.y, c.y) << c.what;
    }
}

}  // namespace
