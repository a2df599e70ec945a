// The engine program in the network lab with a capture mode that sets the
// machine up as the adapter modes do: a whole start reported over the
// channel, and nothing of the set-up left after "stop_acc", after the
// channel closes, after SIGTERM, or after SIGKILL and the next start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/lab/lab_fixture.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/support/channel_frames.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/json.h"

namespace {

// The relay address is added to the lab's WAN side and is the only server listed in
// start_acc_text(); kRelayPort matches the port given there.
constexpr const char* kRelay = "203.0.113.10";
constexpr std::uint16_t kRelayPort = 7000;
// SetUp writes this text to the test's own resolver file. expect_clean compares that file with
// this text byte for byte, so any line the engine adds and fails to take back fails the test.
constexpr const char* kResolver = "nameserver 192.0.2.53\n";

// The one area_game_info entry matches game_area "asia", and the one server is named "node-a".
// start_and_check expects its acc_line_type 7 as global_acc_line, its acc_mode 16 as mode and this
// node name, so those values must change together.
std::string start_acc_text() {
    return R"({"game_area":"asia","game_info":{"game_id":7,"name":"demo","area_game_info":[)"
           R"({"game_area":"asia","acc_line_type":7,"acc_mode":16,"name":"demo"}]},)"
           R"("global_process":[],"select_acc_server":{"ip":"","name":"","port":0},)"
           R"("select_down_load_server":{"ip":"","name":"","port":0},"select_mode":0,)"
           R"("server_file_info":{"entrys":[{"entry_name":"common_acc_node","groups":[)"
           R"({"group_name":"g","servers":[{"ip":"203.0.113.10","port":7000,"name":"node-a"}]}]}]},)"
           R"("ove_trin_msg_type":"start_acc"})";
}

using test_channel::read_exact;
using test_channel::read_frame;
using test_channel::read_type;
using test_channel::send_frame;

// Each test gets a relay node on the WAN side, a fresh home folder whose paths the engine inherits
// through the environment, and, after launch(), one engine in the client side with its channel.
class EngineLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        // This stops early when the base fixture skipped or failed, so no lab host or relay node
        // is set up for a test that will not run.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host(kRelay));
        // `in` runs the lambda on the WAN side, so the node's server listens there on the relay
        // address and port. A failed add_server is reported through `why` but still returns the
        // node.
        node_ = lab().wan().in([] {
            auto n = std::make_unique<peers::RelayNode>();
            std::string why;
            EXPECT_TRUE(n->add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}, &why))
                << why;
            return n;
        });
        ASSERT_TRUE(node_->start());
        home_ = test_tmp::make_folder("engine-lab");
        ASSERT_FALSE(home_.empty());
        // The engine writes its log under XDG_DATA_HOME; log_text() reads
        // home_/data/ves_tor_ila/log/ove_trin.log in this folder.
        std::filesystem::create_directories(home_ + "/data/ves_tor_ila/log");
        { std::ofstream(home_ + "/resolv.conf") << kResolver; }
        // The engine inherits these: its folders and resolver file are the test's own.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
        // This points the engine at the test's resolver copy, which resolver() reads back, so the
        // engine edits that copy and not the host's file.
        setenv("VESTORILA_RESOLV_CONF", (home_ + "/resolv.conf").c_str(), 1);
    }
    void TearDown() override {
        if (channel_ >= 0)
            close(channel_);
        if (listener_ >= 0)
            close(listener_);
        // The channel and listener descriptors are closed before the engine process object is
        // dropped.
        engine_.reset();
        if (node_)
            node_->stop();
        if (!home_.empty())
            std::filesystem::remove_all(home_);
    }

    // Starts the engine in "client" with a listener of its own there.
    void launch() {
        // The listener is made inside the client side, so it is on the same loopback the engine
        // connects to. port_argument turns the listener's port into the engine's single argument.
        listener_ = lab().client().in([] { return test_channel::listen_loopback(); });
        ASSERT_GE(listener_, 0);
        engine_ = lab().client().spawn({OVE_TRIN_LAB_PATH, test_channel::port_argument(listener_)});
        ASSERT_TRUE(engine_);
        channel_ = test_channel::accept_channel(listener_, 10000);
        ASSERT_GE(channel_, 0);
        // The engine's first frame must be ove_trin_ok; reading it here leaves every test at the
        // point where the engine waits for messages.
        auto ok = read_frame(channel_, 10000);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->value("ove_trin_msg_type", ""), "ove_trin_ok");
    }

    // Starts the acceleration and checks its report and the set-up.
    void start_and_check() {
        ASSERT_TRUE(send_frame(channel_, start_acc_text()));
        // The start can take a while, so the wait is 20 s. The fallback 1 makes a missing
        // acc_result fail the check, and the log is printed to help explain a failure.
        auto result = read_type(channel_, "acc_result", 20000);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->value("acc_result", 1), 0) << log_text();
        auto report = read_type(channel_, "acc_ping_info", 6000);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["global_acc_line"], 7);
        EXPECT_EQ((*report)["mode"], 16);
        EXPECT_EQ((*report)["node_name"], "node-a");
        EXPECT_EQ((*report)["global_load"], 0);
        // The report carries 50 delay samples; the next two checks only bound the delays, since
        // their values depend on timing.
        EXPECT_EQ((*report)["global_vec_delay"].size(), 50u);
        EXPECT_GE((*report)["gay_way_delay"].get<int>(), 0);
        EXPECT_LT((*report)["global_delay"].get<int>(), 600);

        EXPECT_GE(own_routes(), 256u);  // 255 tunnel routes and the relay's host route
        // This counts the rules own_rules() matches: lookups into table 2661 or 2662, or any rule
        // at priority 2664.
        EXPECT_EQ(own_rules(), 4u);
        // While acceleration runs, IPv6 is off on vc0 ("1\n"); expect_clean wants it back to
        // "0\n".
        EXPECT_EQ(ipv6_off(), "1\n");
        EXPECT_NE(resolver().find("nameserver 8.8.8.8"), std::string::npos);
    }

    // "Nothing left" means no routes with protocol 211, none of the matched rules, IPv6 back on
    // for vc0, the resolver file as written, and exactly one default route.
    void expect_clean() {
        EXPECT_EQ(own_routes(), 0u);
        EXPECT_EQ(own_rules(), 0u);
        EXPECT_EQ(ipv6_off(), "0\n");
        EXPECT_EQ(resolver(), kResolver);
        auto defaults = ip_json({"route", "show", "default"});
        EXPECT_EQ(defaults.size(), 1u);
    }

    util::Json ip_json(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip", "-j"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = lab().client().run(argv);
        // Empty output from ip is read as an empty array, so the counts come out 0 instead of
        // failing to parse.
        return util::Json::parse(r.out.empty() ? "[]" : r.out);
    }
    std::size_t own_routes() {
        std::size_t n = 0;
        // Every table is listed, so routes the engine put in its own tables are counted along with
        // the main table's.
        for (const auto& r : ip_json({"route", "show", "table", "all"}))
            if (r.value("protocol", "") == "211")
                ++n;
        return n;
    }
    std::size_t own_rules() {
        std::size_t n = 0;
        for (const auto& r : ip_json({"rule", "show"}))
            if (r.value("table", "") == "2661" || r.value("table", "") == "2662" ||
                r.value("priority", 0) == 2664)
                ++n;
        return n;
    }
    // This reads vc0's disable_ipv6 inside the client side, where the engine runs.
    std::string ipv6_off() {
        return lab().client().run({"cat", "/proc/sys/net/ipv6/conf/vc0/disable_ipv6"}).out;
    }
    std::string resolver() {
        std::ifstream in(home_ + "/resolv.conf");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string log_text() {
        std::ifstream in(home_ + "/data/ves_tor_ila/log/ove_trin.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::unique_ptr<peers::RelayNode> node_;
    std::unique_ptr<vlab::Process> engine_;
    std::string home_;
    int listener_ = -1;
    int channel_ = -1;
};

TEST_F(EngineLab, StopAccRemovesEverything) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_and_check());
    // After stop_acc_result the engine is still running, so this shows stop_acc alone removes the
    // set-up.
    ASSERT_TRUE(send_frame(channel_, R"({"ove_trin_msg_type":"stop_acc"})"));
    ASSERT_TRUE(read_type(channel_, "stop_acc_result", 10000));
    expect_clean();
}

TEST_F(EngineLab, ChannelCloseRemovesEverythingAndEnds) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_and_check());
    // descriptor is cleared so TearDown does not close it again; the engine must then clean up and
    // end within 10 s by itself.
    close(channel_);
    channel_ = -1;
    ASSERT_TRUE(engine_->wait(10000));
    expect_clean();
}

TEST_F(EngineLab, SigtermRemovesEverything) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_and_check());
    // stop must end the process within 10 s; the set-up must be gone afterwards.
    auto r = engine_->stop(10000);
    EXPECT_FALSE(r.timed_out);
    expect_clean();
}

TEST_F(EngineLab, AfterSigkillTheNextStartRemovesWhatWasLeft) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(start_and_check());
    // SIGKILL gives the engine no chance to run any cleanup, which the checks below rely on.
    kill(engine_->pid(), SIGKILL);
    ASSERT_TRUE(engine_->wait(5000));
    // The TUN link went with the process; the host route, the policy rules,
    // IPv6 and the resolver file stay.
    EXPECT_GE(own_routes(), 1u);
    EXPECT_EQ(own_rules(), 4u);
    EXPECT_EQ(ipv6_off(), "1\n");
    // The resolver file still holds the engine's edit.
    EXPECT_NE(resolver(), kResolver);
    // The next engine puts them right before it connects (here to nothing).
    close(channel_);
    channel_ = -1;
    close(listener_);
    listener_ = -1;
    // With the listener closed nothing accepts on port argument "1", yet this run must end within
    // 10 s, and expect_clean then shows it removed the killed engine's leftovers.
    auto next = lab().client().run({OVE_TRIN_LAB_PATH, "1"}, 10000);
    EXPECT_FALSE(next.timed_out);
    expect_clean();
}

}  // namespace
