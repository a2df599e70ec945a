// The controller with real engine processes (the engine program, or the
// stand-in engine) over real loopback, all inside the test's own network
// namespace. Each test copies its engine into a folder of its own, so the
// sweep of leftover engines only ever meets this test's processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/core/core_test_support.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/ipc_frame.h"
#include "utilities/util/json.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;
using core::OveTrinIo;

namespace {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

// How long an ended engine may take to be gone: the controller kills it and
// reaps it the moment it has ended, and on a loaded machine a sanitizer
// process takes seconds to end. A bound, never a wait of its own.
constexpr auto kEngineGone = 60s;

// Records what the controller asks of the managers.
struct RecordingHooks : core::AccUsageEvents, core::AccChoiceStore {
    std::vector<std::string> calls;
    void client_count_event(const std::string& event, const std::string& extra_info,
                            std::int32_t extra_value) override {
        calls.push_back("event " + event + "|" + extra_info + "|" + std::to_string(extra_value));
    }
    void set_area_game_selected(std::int32_t game_id, const std::string& game_area) override {
        calls.push_back("area " + std::to_string(game_id) + "|" + game_area);
    }
    void add_node_record(std::int32_t area_game_id, const model::ServerInfo& node) override {
        calls.push_back("node " + std::to_string(area_game_id) + "|" + node.ip + ":" +
                        std::to_string(node.port) + "|" + node.name);
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!coretest::in_private_netns())
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override {
        if (io)
            io->stop_ove_trin();
        unsetenv("FAKE_ENGINE_MODE");
        unsetenv("FAKE_ENGINE_LOG");
        unsetenv("FAKE_ENGINE_WAIT_FOR");
        unsetenv("FAKE_ENGINE_END_WHEN");
    }

    // The engine program (real) or the stand-in, copied as "ove_trin".
    void use_engine(bool real, OveTrinIo::Launch launch = OveTrinIo::Launch::kAutomatic) {
        const std::string from = coretest::bin_dir() + (real ? "ove_trin" : "fake_ove_trin");
        ASSERT_TRUE(coretest::copy_program(from, dir.path() + "ove_trin")) << from;
        io = std::make_unique<OveTrinIo>(dir.path(), launch);
        io->set_poster(&queue);
    }

    std::optional<core::PostedMessage> wait_for(std::uint32_t message,
                                                std::chrono::milliseconds timeout = 15s) {
        return queue.take(message, timeout);
    }

    // The controller let the engine go (its stop ran) and the engine is gone.
    bool wait_stopped(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (io->engine_pid() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return io->engine_pid() == 0 && coretest::wait_process_gone(pid, kEngineGone);
    }

    coretest::TempDir dir;
    core::PostQueue queue;
    std::unique_ptr<OveTrinIo> io;
};

model::GameInfo sample_game() {
    model::GameInfo game;
    game.game_id = 42;
    game.name = "Game";
    game.hot = 3;
    model::AreaGameInfo area;
    area.area_game_id = 4201;
    area.game_area = "Asia";
    area.acc_mode = 16;
    game.area_game_info.push_back(area);
    return game;
}

TEST_F(EngineTest, RealEngineRoundTrip) {
    use_engine(true);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY)) << "no ove_trin_ok";

    // Until the acceleration manager exists the engine answers -1.
    ASSERT_EQ(io->start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), 0);
    auto result = wait_for(core::WM_ACC_RESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->param, -1);

    // stop_acc -> stop_acc_result -> the controller ends and reaps the engine.
    ASSERT_EQ(io->stop_acc(), 0);
    EXPECT_TRUE(wait_stopped(pid));
    EXPECT_EQ(io->listen_port(), 0);
    EXPECT_FALSE(queue.take(core::WM_ENGINE_GONE, 300ms))
        << "a stop must not report the engine gone";
    EXPECT_EQ(io->stop_acc(), -1);  // the channel is closed
}

TEST_F(EngineTest, KilledEngineIsReportedGoneAndReaped) {
    use_engine(true);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for(core::WM_ENGINE_GONE, 8s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
    // Reaped by the watch: no zombie is left behind.
    EXPECT_TRUE(coretest::wait_process_gone(pid, kEngineGone));
    EXPECT_EQ(plat::wait_child(pid, 0, nullptr), -1);
}

TEST_F(EngineTest, OtherProcessesCannotTakeTheChannel) {
    use_engine(true);
    ASSERT_EQ(io->start_ove_trin(), 0);
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    // Another local process connects and claims a result: closed, never read.
    int intruder = coretest::connect_loopback(io->listen_port());
    ASSERT_GE(intruder, 0);
    util::send_frame(intruder, R"({"acc_result":7,"ove_trin_msg_type":"acc_result"})");
    EXPECT_TRUE(coretest::sees_close(intruder, 3s));
    close(intruder);
    EXPECT_FALSE(queue.take(core::WM_ACC_RESULT, 200ms));
    // The engine's own channel still works.
    ASSERT_EQ(io->start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), 0);
    auto result = wait_for(core::WM_ACC_RESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->param, -1);
}

TEST_F(EngineTest, ProcessDiallingBeforeTheEngineIsRefused) {
    // The engine holds back until the intruder has been dealt with, so only
    // the owner check (not the one-connection rule) can turn the intruder away.
    const std::string go = dir.path() + "go";
    setenv("FAKE_ENGINE_WAIT_FOR", go.c_str(), 1);
    use_engine(false);
    ASSERT_EQ(io->start_ove_trin(), 0);
    int intruder = coretest::connect_loopback(io->listen_port());
    ASSERT_GE(intruder, 0);
    util::send_frame(intruder, R"({"acc_result":7,"ove_trin_msg_type":"acc_result"})");
    EXPECT_TRUE(coretest::sees_close(intruder, 10s));
    close(intruder);

    // The launched engine then connects and is taken; nothing of the
    // intruder's was posted.
    std::ofstream(go) << "go";
    auto first = queue.take(15s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, core::WM_ENGINE_READY);
    EXPECT_FALSE(queue.take(core::WM_ACC_RESULT, 200ms));
}

// Another local user floods the channel's port with connections: each is
// turned away at once, and the engine's own connection, made while the flood
// is under way, still gets through without delay.
TEST_F(EngineTest, ConnectionFloodOfAnotherUserDoesNotHoldUpTheEngine) {
    // The engine dials only once the flood has begun.
    const std::string go = dir.path() + "go";
    setenv("FAKE_ENGINE_WAIT_FOR", go.c_str(), 1);
    use_engine(false);
    // The other user runs a copy it can reach: the build's may lie in a home
    // only its owner can enter.
    const test_tmp::ReachableFolder reachable("channel-flood");
    const std::string flood_program = reachable.copy(coretest::bin_dir() + "channel_flood");
    ASSERT_FALSE(flood_program.empty());
    int to_flood[2], from_flood[2];
    ASSERT_EQ(pipe2(to_flood, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_flood, O_CLOEXEC), 0);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const std::string port = std::to_string(ntohs(io->listen_port()));
    const pid_t flood = fork();
    if (flood == 0) {
        // Only what is safe between fork and exec in a threaded process.
        dup2(to_flood[0], 0);
        dup2(from_flood[1], 1);
        if (setgroups(0, nullptr) == 0 && setresgid(64700, 64700, 64700) == 0 &&
            setresuid(64700, 64700, 64700) == 0)
            execl(flood_program.c_str(), flood_program.c_str(), port.c_str(), nullptr);
        _exit(127);
    }
    close(to_flood[0]);
    close(from_flood[1]);
    std::string counts;
    auto read_flood = [&](std::chrono::milliseconds timeout) {
        pollfd p{from_flood[0], POLLIN, 0};
        char buf[64];
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        const ssize_t n = read(from_flood[0], buf, sizeof buf);
        if (n <= 0)
            return false;
        counts.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (counts.find("flooding\n") == std::string::npos && read_flood(30s)) {
    }
    const bool flooding = counts.find("flooding\n") != std::string::npos;
    counts.clear();
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream(go) << "go";
    auto ready = wait_for(core::WM_ENGINE_READY, 30s);
    const auto waited = std::chrono::steady_clock::now() - t0;
    close(to_flood[1]);  // the flood ends
    while (read_flood(30s)) {
    }
    close(from_flood[0]);
    int status = 0;
    waitpid(flood, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(flooding) << "the flood did not get under way";
    long made = 0, kept = -1;
    std::sscanf(counts.c_str(), "%ld %ld", &made, &kept);
    ASSERT_TRUE(ready) << "the engine was not accepted during the flood";
    EXPECT_LT(waited, 5s) << "the flood held up the engine's connection";
    // Thousands here; a listener that checks slowly lets a few dozen through.
    EXPECT_GT(made, 50) << "connections of another user were not ended promptly: " << counts;
    EXPECT_EQ(kept, 0) << "connections of another user were kept open";
    // The channel is the engine's.
    ASSERT_EQ(io->start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), 0);
    auto result = wait_for(core::WM_ACC_RESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->param, 0);
}

TEST_F(EngineTest, StartEndsThePreviousEngine) {
    use_engine(true);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t first = io->engine_pid();
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t second = io->engine_pid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(coretest::wait_process_gone(first, kEngineGone));
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    EXPECT_FALSE(queue.take(core::WM_ENGINE_GONE, 200ms));
}

TEST_F(EngineTest, ElevatedEngineIsAcceptedByRootSocketAndEndsWithTheChannel) {
    // As root, the elevated launch runs the engine directly; the channel then
    // accepts it by its socket's uid 0, as it does for an engine under pkexec.
    use_engine(true, OveTrinIo::Launch::kElevated);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    const auto t0 = std::chrono::steady_clock::now();
    io->stop_ove_trin();
    // The engine ended by itself when the channel closed: no kill was needed
    // (that would have taken the wait after the close first).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_TRUE(coretest::wait_process_gone(pid, 1s));
}

TEST_F(EngineTest, ElevatedLaunchThatEndsBeforeAnnouncingFails) {
    setenv("FAKE_ENGINE_MODE", "exit_early", 1);
    use_engine(false, OveTrinIo::Launch::kElevated);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    auto m = queue.take(8s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, core::WM_ACC_RESULT);
    EXPECT_EQ(m->param, -1);
    EXPECT_TRUE(coretest::wait_process_gone(pid, kEngineGone));
}

TEST_F(EngineTest, MissingEngineFailsToStart) {
    io = std::make_unique<OveTrinIo>(dir.path());
    io->set_poster(&queue);
    EXPECT_EQ(io->start_ove_trin(), -1);
    EXPECT_EQ(io->engine_pid(), 0);
}

TEST_F(EngineTest, StartAccFrameAndRecords) {
    const std::string log = dir.path() + "frames.log";
    setenv("FAKE_ENGINE_LOG", log.c_str(), 1);
    use_engine(false);
    RecordingHooks hooks;
    io->set_usage_events(&hooks);
    io->set_choice_store(&hooks);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));

    model::ProcessGroup group;
    group.name = "dns_resolve_process";
    model::ServerInfo node{"198.51.100.7", 9000, "node-7"};
    model::ServerFileInfo servers;
    servers.entrys.push_back(model::ServerEntry{"common_acc_node", {}});
    ASSERT_EQ(io->start_acc(16, sample_game(), {group}, "Asia", node, {}, servers), 0);
    auto result = wait_for(core::WM_ACC_RESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->param, 0);
    auto ping = wait_for(core::WM_ACC_PING_INFO);
    ASSERT_TRUE(ping);
    auto* info = dynamic_cast<core::AccPingInfo*>(ping->payload.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->global_acc_line, 3);
    EXPECT_EQ(info->node_name, "n1");

    // A node without a name is no choice to remember.
    ASSERT_EQ(io->start_acc(0, sample_game(), {}, "Europe", {}, {}, {}), 0);
    ASSERT_TRUE(wait_for(core::WM_ACC_RESULT));
    ASSERT_EQ(io->stop_acc(), 0);
    EXPECT_TRUE(wait_stopped(pid));

    EXPECT_EQ(hooks.calls, (std::vector<std::string>{
                               "event acc_game|GameAsia|0",
                               "area 42|Asia",
                               "node 4201|198.51.100.7:9000|node-7",
                               "event acc_game|GameEurope|0",
                               "area 42|Europe",
                               "event stop_acc_game||0",
                           }));

    std::ifstream in(log);
    std::string first, second, third;
    ASSERT_TRUE(std::getline(in, first));
    ASSERT_TRUE(std::getline(in, second));
    ASSERT_TRUE(std::getline(in, third));
    const util::Json msg = util::Json::parse(first);
    EXPECT_EQ(msg.size(), 8u);
    EXPECT_EQ(msg["ove_trin_msg_type"], "start_acc");
    EXPECT_EQ(msg["select_mode"], 16);
    EXPECT_EQ(msg["game_info"]["game_id"], 42);
    EXPECT_EQ(msg["game_info"]["area_game_info"][0]["game_area"], "Asia");
    EXPECT_EQ(msg["global_process"].size(), 1u);
    EXPECT_EQ(msg["global_process"][0]["name"], "dns_resolve_process");
    EXPECT_EQ(msg["game_area"], "Asia");
    EXPECT_EQ(msg["select_acc_server"],
              util::Json::parse(R"({"ip":"198.51.100.7","name":"node-7","port":9000})"));
    EXPECT_EQ(msg["select_down_load_server"], util::Json::parse(R"({"ip":"","name":"","port":0})"));
    EXPECT_EQ(msg["server_file_info"],
              util::Json::parse(R"({"entrys":[{"entry_name":"common_acc_node","groups":[]}]})"));
    EXPECT_EQ(first.find(' '), std::string::npos) << "compact text";
    EXPECT_EQ(util::Json::parse(second)["game_area"], "Europe");
    EXPECT_EQ(third, R"({"ove_trin_msg_type":"stop_acc"})");
}

TEST_F(EngineTest, EngineFramesInPiecesAndTogether) {
    setenv("FAKE_ENGINE_MODE", "pieces", 1);
    use_engine(false);
    ASSERT_EQ(io->start_ove_trin(), 0);
    auto a = queue.take(10s);
    auto b = queue.take(5s);
    auto c = queue.take(5s);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->message, core::WM_ENGINE_READY);
    EXPECT_EQ(b->message, core::WM_ACC_RESULT);
    EXPECT_EQ(b->param, 0);
    EXPECT_EQ(c->message, core::WM_ACC_PING_INFO);
}

TEST_F(EngineTest, StopSweepsOurEngineProgramOnly) {
    // Two leftover processes named ove_trin: one is our engine program (by
    // path), the other merely shares the name.
    coretest::TempDir elsewhere;
    ASSERT_TRUE(coretest::copy_program("/bin/sleep", dir.path() + "ove_trin"));
    ASSERT_TRUE(coretest::copy_program("/bin/sleep", elsewhere.path() + "ove_trin"));
    pid_t ours = 0, other = 0;
    ASSERT_EQ(plat::spawn_process({dir.path() + "ove_trin", "30"}, &ours), 0u);
    ASSERT_EQ(plat::spawn_process({elsewhere.path() + "ove_trin", "30"}, &other), 0u);
    // Let both exec.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((plat::process_exe_path(ours) != dir.path() + "ove_trin" ||
            plat::process_exe_path(other) != elsewhere.path() + "ove_trin") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);

    io = std::make_unique<OveTrinIo>(dir.path());
    io->stop_ove_trin();
    EXPECT_TRUE(coretest::wait_process_gone(ours, kEngineGone));
    EXPECT_EQ(kill(other, 0), 0) << "a program that only shares the name was ended";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// An engine the stop could not end in time is reaped the moment it ends,
// with no further stop: that is how a stop leaves an engine under pkexec
// (the kill is refused) that takes longer than the stop's wait to end after
// its channel closed.
TEST_F(EngineTest, EngineEndingAfterTheStopIsReapedWhenItEnds) {
    const std::string end = dir.path() + "end";
    setenv("FAKE_ENGINE_END_WHEN", end.c_str(), 1);
    use_engine(false, OveTrinIo::Launch::kElevated);
    ASSERT_EQ(io->start_ove_trin(), 0);
    const pid_t pid = io->engine_pid();
    ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
    // The stop runs on a thread whose user may not signal the engine (the
    // thread alone: raw system calls, not the process-wide wrappers).
    bool refused = false;
    std::thread([&] {
        if (syscall(SYS_setresuid, 64700, 64700, 0) != 0)
            return;
        refused = kill(pid, 0) != 0 && errno == EPERM;
        io->stop_ove_trin();
        (void)!syscall(SYS_setresuid, 0, 0, 0);
    }).join();
    unsetenv("FAKE_ENGINE_END_WHEN");
    ASSERT_TRUE(refused) << "the kill was not refused";
    EXPECT_EQ(io->engine_pid(), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(info.si_pid, 0) << "the engine ended within the stop";

    std::ofstream(end) << "end";
    EXPECT_TRUE(coretest::wait_process_gone(pid, kEngineGone))
        << "the ended engine was left a zombie";
}

// The same for a leftover of our engine program that is our child, ended by
// the stop's sweep. Its end is held up the way the first process of a pid
// namespace, once killed, waits for every other process of its namespace to
// be gone: the leftover is that first process, and a process of ours put into
// its namespace beside it dies with it but keeps its pid taken until we reap
// it.
TEST_F(EngineTest, LeftoverEndingAfterTheSweepIsReapedWhenItEnds) {
    ASSERT_TRUE(coretest::copy_program("/bin/sleep", dir.path() + "ove_trin"));
    pid_t leftover = 0, holder = 0;
    bool unshared = false;
    // Only this thread's children go into the new namespace (and it may
    // start no thread after the unshare).
    std::thread([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return;
        unshared = true;
        if (plat::spawn_process({dir.path() + "ove_trin", "600"}, &leftover) == 0)
            plat::spawn_process({"/bin/sleep", "600"}, &holder);
    }).join();
    if (!unshared)
        GTEST_SKIP() << "needs a pid namespace of its own";
    ASSERT_GT(leftover, 0);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(eventually(
        [&] { return plat::process_exe_path(leftover) == dir.path() + "ove_trin"; }, 30s));

    io = std::make_unique<OveTrinIo>(dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    io->stop_ove_trin();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the stop waited for the end";
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(leftover), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(info.si_pid, 0) << "the leftover's end was not held up past the stop";

    EXPECT_EQ(waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(coretest::wait_process_gone(leftover, kEngineGone))
        << "the ended leftover was left a zombie";
}

}  // namespace

namespace {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// The engine-gone handler's restore: only after an engine that vanished with
// an acceleration running; its engine is launched without a start, is no
// acceleration for the window (no WM_ENGINE_READY, no start_acc or stop_acc
// reaches it) and is ended once it has announced itself.
TEST_F(EngineTest, RestoreFollowsOnlyAVanishedAccelerationAndIsNoAcceleration) {
    use_engine(false);
    struct Case {
        const char* what;
        bool start_acc;
        bool stop_acc;
        bool restore;
    };
    const Case cases[] = {
        {"killed before any start", false, false, false},
        {"killed while accelerating", true, false, true},
        {"stopped cleanly", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsetenv("FAKE_ENGINE_WAIT_FOR");
        ASSERT_EQ(io->start_ove_trin(), 0);
        const pid_t pid = io->engine_pid();
        ASSERT_TRUE(wait_for(core::WM_ENGINE_READY));
        if (c.start_acc) {
            ASSERT_EQ(io->start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), 0);
            ASSERT_TRUE(wait_for(core::WM_ACC_RESULT));
        }
        if (c.stop_acc) {
            ASSERT_EQ(io->stop_acc(), 0);
            ASSERT_TRUE(wait_stopped(pid));
        } else {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            ASSERT_TRUE(wait_for(core::WM_ENGINE_GONE, 30s));
        }

        // The restore's engine waits to connect until told, so it can be
        // looked at while it runs.
        const std::string go = dir.path() + "go";
        std::remove(go.c_str());
        setenv("FAKE_ENGINE_WAIT_FOR", go.c_str(), 1);
        EXPECT_EQ(io->restore_after_engine_gone(), c.restore);
        // The vanished engine stays the controller's last until a launch.
        const pid_t last = c.stop_acc ? 0 : pid;
        if (!c.restore) {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(io->engine_pid(), last) << "no engine launched";
            continue;
        }
        ASSERT_TRUE(
            eventually([&] { return io->engine_pid() > 0 && io->engine_pid() != last; }, 60s));
        const pid_t restoring = io->engine_pid();
        EXPECT_EQ(io->start_acc(0, sample_game(), {}, "Asia", {}, {}, {}), -1);
        EXPECT_EQ(io->stop_acc(), -1);
        EXPECT_FALSE(io->restore_after_engine_gone()) << "asked once, restored once";
        std::ofstream(go) << "go";
        EXPECT_TRUE(wait_stopped(restoring)) << "the restore's engine is ended";
        EXPECT_FALSE(queue.take(core::WM_ENGINE_READY, 300ms));
        EXPECT_FALSE(queue.take(core::WM_ENGINE_GONE, 100ms));
    }
}

// The client's start: a restore only when the engine's state folder holds
// something to undo (an unfinished temporary file is not such a thing).
TEST_F(EngineTest, RestoreAtTheClientStartOnlyAfterAnUncleanEnd) {
    use_engine(false);
    const std::string state = dir.path() + "data/ves_tor_ila/state";
    ASSERT_TRUE(std::filesystem::create_directories(state));
    // The process's own data folder comes back after the case, whatever ends it.
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::unique_ptr<void, std::function<void(void*)>> data_home_back(
        this, [saved = std::string(before ? before : ""), had = before != nullptr](void*) {
            if (had)
                setenv("XDG_DATA_HOME", saved.c_str(), 1);
            else
                unsetenv("XDG_DATA_HOME");
        });
    setenv("XDG_DATA_HOME", (dir.path() + "data").c_str(), 1);
    const std::string go = dir.path() + "go";
    setenv("FAKE_ENGINE_WAIT_FOR", go.c_str(), 1);

    // Clean: no engine is launched (one would wait for "go" for 30 s).
    std::ofstream(state + "/ipv6_off.tmp") << "0:1 eth0\n";
    EXPECT_FALSE(OveTrinIo::state_left_behind(state));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(io->restore_if_unclean(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);

    // A run that did not end cleanly: the engine is launched, announces
    // itself and is ended.
    std::ofstream(state + "/acc_running") << "running\n";
    EXPECT_TRUE(OveTrinIo::state_left_behind(state));
    auto restore = std::async(std::launch::async, [&] { return io->restore_if_unclean(); });
    ASSERT_TRUE(eventually([&] { return io->engine_pid() > 0; }, 60s));
    const pid_t restoring = io->engine_pid();
    std::ofstream(go) << "go";
    EXPECT_EQ(restore.get(), 0);
    EXPECT_EQ(io->engine_pid(), 0);
    EXPECT_TRUE(coretest::wait_process_gone(restoring, kEngineGone));
    EXPECT_FALSE(queue.take(core::WM_ENGINE_READY, 300ms));
}
