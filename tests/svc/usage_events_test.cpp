// The engine controller records its usage events through the real service
// client, for the signed-in phone number.
#include <gtest/gtest.h>

#include "tests/peers/service/service_peer.h"
#include "tests/svc/svc_test_support.h"
#include "utilities/model/game_info.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/service_usage_events.h"
#include "vestorila/core/user_session_mgr.h"

using namespace std::chrono_literals;

namespace {

class UsageEventsTest : public ::testing::Test {
protected:
    UsageEventsTest() : service(true, svctest::pki().server_cert, svctest::pki().server_key) {}
    void SetUp() override {
        svctest::set_client_settings(svctest::pki().ca_cert);
        ASSERT_TRUE(service.start());
        core::MsgMgr::instance().set_common_info("windows", "6", "dev", "role", service.api_url());
        core::UserSessionMgr::instance().set_login_info("+8613800000001", "k", 0, 0, 0, 0, 0);
    }
    void TearDown() override {
        // The event requests run on threads of their own: let them close their
        // connections before the service (and, at the end, the process) goes.
        EXPECT_TRUE(core::MsgMgr::wait_requests_done(15000));
        core::UserSessionMgr::instance().logout();
        svctest::set_client_settings("");
    }
    peer::ServicePeer service;
    svctest::TempDir dir;
};

TEST_F(UsageEventsTest, StartAndStopAreSentAsCountEvents) {
    core::OveTrinIo io(dir.path());
    io.set_usage_events(&core::ServiceUsageEvents::instance());
    model::GameInfo game;
    game.game_id = 9;
    game.name = "Game";
    // No engine is connected: the frames fail, the events are still sent.
    EXPECT_EQ(io.start_acc(0, game, {}, "Area1", {}, {}, {}), -1);
    EXPECT_EQ(io.stop_acc(), -1);

    auto start = service.wait_request("client_count_event", 10s, 1);
    auto stop = service.wait_request("client_count_event", 10s, 2);
    ASSERT_TRUE(start && stop);
    // The two requests run on their own threads: either may arrive first.
    if (start->envelope["request"]["event_name"] != "acc_game")
        std::swap(start, stop);
    EXPECT_EQ(start->envelope["request"], (nlohmann::json{{"event_name", "acc_game"},
                                                          {"extern_info", "GameArea1"},
                                                          {"extern_value", 0},
                                                          {"phone_num", "+8613800000001"}}));
    EXPECT_EQ(stop->envelope["request"], (nlohmann::json{{"event_name", "stop_acc_game"},
                                                         {"extern_info", ""},
                                                         {"extern_value", 0},
                                                         {"phone_num", "+8613800000001"}}));
}

TEST_F(UsageEventsTest, TheProcessControllerIsConnected) {
    EXPECT_EQ(core::OveTrinIo::instance().stop_acc(), -1);
    auto stop = service.wait_request("client_count_event", 10s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->envelope["request"]["event_name"], "stop_acc_game");
    EXPECT_EQ(stop->envelope["request"]["phone_num"], "+8613800000001");
}

}  // namespace
