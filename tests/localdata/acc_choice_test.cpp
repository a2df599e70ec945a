// The engine controller's start and stop record the area choice and the node
// through the real settings store.
#include <gtest/gtest.h>

#include <string>

#include "tests/localdata/localdata_support.h"
#include "utilities/util/data_file.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/userdatastore.h"

namespace {

model::GameInfo sample_game() {
    model::GameInfo game;
    game.game_id = 42;
    game.name = "Game";
    for (auto [id, name] : {std::pair{4201, "Asia"}, std::pair{4202, "Europe"}}) {
        model::AreaGameInfo area;
        area.area_game_id = id;
        area.game_area = name;
        game.area_game_info.push_back(area);
    }
    return game;
}

TEST(AccChoiceTest, StartAndStopRecordThroughTheStore) {
    localtest::Sandbox box;
    const std::string folder = box.local_dir() + "/data";
    core::UserDataStore store([&] { return folder; });
    core::OveTrinIo io(box.program_dir());  // no engine: the frames cannot be sent
    io.set_choice_store(&store);

    const model::ServerInfo node{"198.51.100.7", 9000, "node-7"};
    EXPECT_EQ(io.start_acc(16, sample_game(), {}, "Europe", node, {}, {}), -1);
    EXPECT_EQ(store.get_area_game_selected(42), "Europe");
    const auto records = store.get_node_records(4202);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].node_name, "node-7");
    EXPECT_EQ(records[0].server_ip, "198.51.100.7");
    EXPECT_EQ(records[0].server_port, 9000);

    // The node record is saved; the area choice waits for the next save.
    std::string text;
    ASSERT_EQ(util::read_encrypted_file(&text, folder + "/user_data.qb"), 0);
    EXPECT_NE(text.find(R"("server_ip":"198.51.100.7")"), std::string::npos);
    EXPECT_NE(text.find(R"("mutil_area_game_selected":[[42,"Europe"]])"), std::string::npos)
        << "saved together with the node record";

    // No node name, or an area the game does not have: no node record.
    EXPECT_EQ(io.start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), -1);
    EXPECT_EQ(io.start_acc(0, sample_game(), {}, "Mars", node, {}, {}), -1);
    EXPECT_EQ(store.get_area_game_selected(42), "Mars");
    EXPECT_TRUE(store.get_node_records(4201).empty());
    EXPECT_EQ(store.get_node_records(4202).size(), 1u);

    EXPECT_EQ(io.stop_acc(), -1);
    EXPECT_EQ(store.get_area_game_selected(42), "Mars");
}

TEST(AccChoiceTest, TheProcessWideControllerUsesTheProcessWideStore) {
    localtest::Sandbox box;
    core::OveTrinIo::instance().start_acc(0, sample_game(), {}, "Asia", {}, {}, {});
    EXPECT_EQ(core::UserDataStore::instance().get_area_game_selected(42), "Asia");
    // The start's usage event goes out on a request thread of its own, which
    // logs its end: it ends within the case, not while the process exits.
    EXPECT_TRUE(core::MsgMgr::wait_requests_done(10000));
}

}  // namespace
