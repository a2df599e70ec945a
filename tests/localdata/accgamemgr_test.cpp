// The acceleration state and its registry of game cards, with cards that
// record what they are asked to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/localdata/localdata_support.h"
#include "vestorila/core/accgamemgr.h"

using core::AccGameMgr;

namespace {

// Each call is appended by name, so a test can compare the exact order of show and hide requests a
// card received, not only the last one.
struct FakeCard : core::GameCard {
    std::vector<std::string> calls;
    void show_acc_progress() override { calls.push_back("progress"); }
    void show_acc_done() override { calls.push_back("done"); }
    void hide_acc_state() override { calls.push_back("hide"); }
};

// Area entries get area_game_id = id * 100 + position, so game(4, {"Asia", "Europe", "Asia"})
// yields 400, 401 and 402; CurrentArea relies on these numbers to tell which entry was picked.
model::GameInfo game(int id, std::vector<std::string> areas = {}) {
    model::GameInfo g;
    g.game_id = id;
    int n = 0;
    for (const std::string& area : areas) {
        model::AreaGameInfo a;
        a.area_game_id = id * 100 + n++;
        a.game_area = area;
        g.area_game_info.push_back(a);
    }
    return g;
}

class AccGameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The background folder is set before init and points into the sandbox, so the Background
        // test can put a downloaded picture where the manager looks for it.
        mgr.set_bk_image_folder(box.root() + "acc_bk");
        mgr.init();
    }
    localtest::Sandbox box;
    AccGameMgr mgr;
    FakeCard a1, a2, b1, other;
};

TEST_F(AccGameTest, CardsFollowTheCurrentGame) {
    const model::GameInfo a = game(1, {"Asia"});
    const model::GameInfo b = game(2, {"Europe"});
    mgr.add_game_card(1, &a1);
    mgr.add_game_card(2, &b1);
    mgr.add_game_card(3, &other);
    // Cards registered while no game is accelerated receive no call at all.
    EXPECT_TRUE(a1.calls.empty()) << "nothing special while idle";

    const model::ServerInfo node{"198.51.100.1", 7000, "HK"};
    // Selecting game 1 moves acc_state to 1 and calls show_acc_progress only on cards registered
    // under game 1; b1 and other stay silent.
    mgr.set_acc_game(a, &node, 16, "Asia");
    EXPECT_EQ(a1.calls, std::vector<std::string>{"progress"});
    EXPECT_EQ(mgr.acc_state, 1);
    EXPECT_EQ(mgr.acc_game_id, 1);
    EXPECT_EQ(mgr.acc_game_info, &a);
    EXPECT_EQ(mgr.acc_game_area, "Asia");
    EXPECT_EQ(mgr.acc_server, node);
    EXPECT_EQ(mgr.select_mode, 16);

    // A card added for the game that is starting is brought to the current state at once, without
    // waiting for the next change.
    mgr.add_game_card(1, &a2);  // registers while starting
    EXPECT_EQ(a2.calls, std::vector<std::string>{"progress"});

    // set_acc_running moves acc_state from 1 to 2 and switches the current game's cards from
    // progress to done.
    mgr.set_acc_running();
    EXPECT_EQ(mgr.acc_state, 2);
    EXPECT_GT(mgr.acc_start_time, 1700000000000);
    EXPECT_EQ(a1.calls, (std::vector<std::string>{"progress", "done"}));
    FakeCard late;
    // A card registered while the game is running gets "done" straight away, never "progress".
    mgr.add_game_card(1, &late);
    EXPECT_EQ(late.calls, std::vector<std::string>{"done"});

    // Switching to B hides A's cards and shows progress on B's.
    mgr.set_acc_game(b, nullptr, std::nullopt, "Europe");
    EXPECT_EQ(a1.calls.back(), "hide");
    EXPECT_EQ(late.calls.back(), "hide");
    EXPECT_EQ(b1.calls, std::vector<std::string>{"progress"});
    // Passing nullptr for the server and nullopt for the mode clears acc_server to a default
    // ServerInfo and select_mode to 0, rather than keeping game A's values.
    EXPECT_EQ(mgr.acc_server, model::ServerInfo());
    EXPECT_EQ(mgr.select_mode, 0);
    // The card of game 3 was never the current game, so it was never called.
    EXPECT_TRUE(other.calls.empty());

    // The same game again: hidden first, then progress.
    mgr.set_acc_game(b, nullptr, 8, "Europe");
    EXPECT_EQ(b1.calls, (std::vector<std::string>{"progress", "hide", "progress"}));

    // Reset hides the current game's cards and returns every field checked below to its idle
    // value.
    mgr.reset_acc_game();
    EXPECT_EQ(b1.calls.back(), "hide");
    EXPECT_EQ(mgr.acc_game_id, 0);
    EXPECT_EQ(mgr.acc_state, 0);
    EXPECT_EQ(mgr.acc_start_time, 0);
    EXPECT_EQ(mgr.select_mode, 0);
    EXPECT_EQ(mgr.acc_game_area, "");
    EXPECT_EQ(mgr.get_acc_area_game(), nullptr);
}

TEST_F(AccGameTest, Registry) {
    mgr.remove_game_card(77, &a1);  // never registered: nothing changes
    EXPECT_TRUE(mgr.get_game_cards(77).empty());
    mgr.add_game_card(1, &a1);
    mgr.add_game_card(1, &a2);
    // Adding the same card twice keeps one entry, as the set comparison below shows.
    mgr.add_game_card(1, &a1);
    EXPECT_EQ(mgr.get_game_cards(1), (std::set<core::GameCard*>{&a1, &a2}));
    mgr.remove_game_card(1, &a1);
    // Removal needs the matching game id: a2 is registered under 1, so removing it under 2 leaves
    // it in place.
    mgr.remove_game_card(2, &a2);
    EXPECT_EQ(mgr.get_game_cards(1), (std::set<core::GameCard*>{&a2}));

    // A removed card is never called again.
    const model::GameInfo a = game(1, {"Asia"});
    mgr.set_acc_game(a, nullptr, std::nullopt, "Asia");
    EXPECT_TRUE(a1.calls.empty());
    EXPECT_EQ(a2.calls, std::vector<std::string>{"progress"});
}

TEST_F(AccGameTest, CurrentArea) {
    // "Asia" appears twice, so the lookup must choose between entries 400 and 402.
    const model::GameInfo g = game(4, {"Asia", "Europe", "Asia"});
    mgr.set_acc_game(g, nullptr, std::nullopt, "Asia");
    ASSERT_NE(mgr.get_acc_area_game(), nullptr);
    EXPECT_EQ(mgr.get_acc_area_game()->area_game_id, 400) << "the first of two";
    mgr.set_acc_game(g, nullptr, std::nullopt, "Europe");
    EXPECT_EQ(mgr.get_acc_area_game()->area_game_id, 401);
    // An area the game does not list yields no area entry, not the previous one.
    mgr.set_acc_game(g, nullptr, std::nullopt, "Mars");
    EXPECT_EQ(mgr.get_acc_area_game(), nullptr);
}

TEST_F(AccGameTest, Background) {
    const model::GameInfo g = game(123, {"Asia"});
    std::set<std::string> seen;
    // Without a downloaded picture, each selection takes one of the nine skin pictures at random;
    // 400 rounds give every picture a chance to appear, and the set must hold exactly those nine
    // paths.
    for (int i = 0; i < 400; ++i) {
        mgr.set_acc_game(g, nullptr, std::nullopt, "Asia");
        seen.insert(mgr.acc_bk_image);
    }
    std::set<std::string> skin;
    for (int i = 0; i < 9; ++i)
        skin.insert("AccFrament/acc_bk_img/bk" + std::to_string(i) + ".jpg");
    EXPECT_EQ(seen, skin) << "each of the nine skin pictures comes up";

    EXPECT_EQ(core::acc_bk_img_name(123), "123_acc_bk.jpeg");
    const std::string downloaded = box.root() + "acc_bk/123_acc_bk.jpeg";
    localtest::write_bytes(downloaded, "jpeg");
    // Once the game's own picture exists in the background folder it is taken every time instead
    // of a random skin.
    for (int i = 0; i < 5; ++i) {
        mgr.set_acc_game(g, nullptr, std::nullopt, "Asia");
        EXPECT_EQ(mgr.acc_bk_image, downloaded);
    }
}

TEST(PickRandomItemsTest, KeepsTheOriginalOrderOfTheChosen) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::map<std::string, int> first;
    for (int i = 0; i < 300; ++i) {
        // With five names and three wanted, each result must hold three distinct names, and since
        // the names are already sorted, is_sorted checks that the source order is kept.
        const auto three = core::pick_random_items(names, 3);
        ASSERT_EQ(three.size(), 3u);
        EXPECT_TRUE(std::is_sorted(three.begin(), three.end()));
        EXPECT_EQ(std::set<std::string>(three.begin(), three.end()).size(), 3u);
        // Single picks are counted by name over 300 rounds; all five must turn up at least once.
        ++first[core::pick_random_items(names, 1).front()];
    }
    EXPECT_EQ(first.size(), 5u);
    // Asking for more items than exist returns all of them, in their original order.
    EXPECT_EQ(core::pick_random_items(names, 9), names);
    EXPECT_TRUE(core::pick_random_items({}, 1).empty());
}

}  // namespace
