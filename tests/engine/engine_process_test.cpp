// The real ove_trin over real loopback, inside the test's own network namespace.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/engine/engine_harness.h"

using enginetest::EngineRun;
using enginetest::log_contains;
using enginetest::TempDir;

namespace {

// The answers are compared as exact text, so key order and the absence of spaces are part of what
// is tested.
const char kOk[] = R"({"ove_trin_msg_type":"ove_trin_ok"})";
const char kAccFailed[] = R"({"acc_result":-1,"ove_trin_msg_type":"acc_result"})";
const char kStopResult[] = R"({"ove_trin_msg_type":"stop_acc_result"})";
const char kStop[] = R"({"ove_trin_msg_type":"stop_acc"})";

// A start message with all seven keys, as the main program writes it;
// `replace` swaps one key's value text.
std::string start_acc(const std::string& key = "", const std::string& value = "") {
    // The keys are emitted in this order, so start_acc's output text is fully predictable.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"game_area", R"("asia")"},
        {"game_info", R"({"game_id":7,"game_name":"demo"})"},
        {"global_process", R"([])"},
        {"select_acc_server", R"({"ip":"","name":"","port":0})"},
        {"select_down_load_server", R"({"ip":"","name":"","port":0})"},
        {"select_mode", "0"},
        {"server_file_info", R"({"entrys":[]})"},
    };
    std::string out = "{";
    for (auto& [k, v] : keys) {
        // The default key "" matches none of the seven, so start_acc() keeps them all.
        // start_acc("game_info", "") drops game_info, and start_acc("select_mode", R"("fast")")
        // writes "select_mode":"fast".
        if (k == key) {
            if (value.empty())
                continue;  // drop the key
            v = value;
        }
        // The trailing comma is always followed by ove_trin_msg_type, appended last, so the object
        // stays well formed.
        out += "\"" + k + "\":" + v + ",";
    }
    return out + R"("ove_trin_msg_type":"start_acc"})";
}

class EngineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // This is placed first, so a test is skipped or failed before any engine is started when
        // the namespace is missing.
        ENGINE_TEST_NEEDS_NAMESPACE();
        run = std::make_unique<EngineRun>(home);
        ASSERT_GT(run->pid(), 0);
        ASSERT_TRUE(run->accept_channel());
        auto first = run->read_frame();
        ASSERT_TRUE(first.has_value());
        // Every test starts after the greeting, so the first frame it reads answers its own
        // message.
        EXPECT_EQ(*first, kOk);
    }

    // The engine still serves the channel: "stop_acc" is answered.
    void expect_still_serving() {
        ASSERT_TRUE(run->send_frame(kStop));
        auto answer = run->read_frame();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, kStopResult);
        // Checking running() after the answer shows that stop_acc did not end the process.
        EXPECT_TRUE(run->running());
    }

    // The process ended by itself with exit code 0 (not by a signal).
    void expect_clean_exit() {
        auto status = run->wait_exit();
        ASSERT_TRUE(status.has_value()) << "engine did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    // `home` is declared before `run`, so `run` is destroyed first, before the folder holding the
    // engine's log goes away.
    TempDir home;
    std::unique_ptr<EngineRun> run;
};

}  // namespace

TEST_F(EngineProcess, StartIsRefusedStopIsAnsweredAndClosingEndsTheEngine) {
    EXPECT_TRUE(log_contains(*run, "INFO  start ["));

    // The default message lists no servers and game_info has no area_game_info, so the engine
    // finds no area for "asia" and refuses the start.
    ASSERT_TRUE(run->send_frame(start_acc()));
    auto answer = run->read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kAccFailed);
    EXPECT_TRUE(log_contains(*run, "can not find area game. game_area:asia"));
    EXPECT_TRUE(log_contains(*run, "result=-1"));
    // One start per engine process: a second one is refused as such.
    ASSERT_TRUE(run->send_frame(start_acc()));
    answer = run->read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kAccFailed);
    EXPECT_TRUE(log_contains(*run, "acceleration already started"));

    // "stop_acc" is answered and does not end the engine by itself.
    expect_still_serving();
    // The pause gives a delayed exit after stop_acc time to show before running() is checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(run->running());

    // Every frame it sent is echoed on standard output, as data.
    EXPECT_EQ(run->stdout_text(), std::string(kOk) + kAccFailed + kAccFailed + kStopResult);

    // Closing the channel makes the engine's read return 0 bytes, after which it must exit with
    // code 0.
    run->close_channel();
    expect_clean_exit();
    EXPECT_TRUE(log_contains(*run, "recv error recv_len:0"));
    EXPECT_TRUE(log_contains(*run, "thread quit!"));
    EXPECT_TRUE(log_contains(*run, "on_io_close core process exit"));
}

TEST_F(EngineProcess, MalformedStartAccIsAnsweredWithFailure) {
    // Each case gives one key the wrong JSON type or removes it; every case must be refused on its
    // own, and the engine must still serve after all eight.
    const std::pair<const char*, const char*> cases[] = {
        {"game_info", "[1,2]"},
        {"game_info", ""},  // missing
        {"select_mode", R"("fast")"},
        {"global_process", R"({"a":1})"},
        {"global_process", R"([5])"},
        {"select_acc_server", R"("1.2.3.4")"},
        {"server_file_info", R"({"entrys":5})"},
        {"server_file_info", "null"},
    };
    for (const auto& [key, value] : cases) {
        ASSERT_TRUE(run->send_frame(start_acc(key, value)));
        auto answer = run->read_frame();
        ASSERT_TRUE(answer.has_value()) << key << "=" << value;
        EXPECT_EQ(*answer, kAccFailed) << key << "=" << value;
    }
    EXPECT_TRUE(log_contains(*run, "start_acc is not valid"));
    expect_still_serving();
}

TEST_F(EngineProcess, FramesInPiecesAndTogether) {
    // One frame in four pieces: length split 2+2, text split.
    const std::string f = EngineRun::frame(kStop);
    // The kStop frame is 36 bytes (4 length bytes and 32 text bytes), so the pieces are 2, 2, 7
    // and 25 bytes long.
    const std::size_t cuts[] = {0, 2, 4, 11, f.size()};
    for (int i = 0; i + 1 < 5; ++i) {
        ASSERT_TRUE(run->send_raw(f.substr(cuts[i], cuts[i + 1] - cuts[i])));
        // The pause makes it likely that each piece arrives as a separate read, so the engine has
        // to put the frame back together.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto a = run->read_frame();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, kStopResult);

    // Two frames in one write: both answered, in order.
    ASSERT_TRUE(run->send_raw(EngineRun::frame(start_acc()) + EngineRun::frame(kStop)));
    auto b = run->read_frame();
    auto c = run->read_frame();
    ASSERT_TRUE(b.has_value() && c.has_value());
    EXPECT_EQ(*b, kAccFailed);
    EXPECT_EQ(*c, kStopResult);
}

TEST_F(EngineProcess, UnknownNonObjectAndNonJsonFramesAreIgnored) {
    // There are four frames the engine must ignore: an unknown type, an array, a numeric type and
    // text that is not JSON. The final stop shows that ignoring them did not stall the channel.
    ASSERT_TRUE(run->send_raw(EngineRun::frame(R"({"ove_trin_msg_type":"dance"})") +
                              EngineRun::frame(R"(["start_acc"])") +
                              EngineRun::frame(R"({"ove_trin_msg_type":7})") +
                              EngineRun::frame("not json {") + EngineRun::frame(kStop)));
    // Only the stop is answered.
    auto a = run->read_frame();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, kStopResult);
    // Because nothing else arrives within 300 ms, the ignored frames produced no answer of any
    // kind.
    EXPECT_FALSE(run->read_frame(300).has_value());
    EXPECT_TRUE(log_contains(*run, "msg_type:dance"));
    EXPECT_TRUE(log_contains(*run, "msg is not json"));
    expect_still_serving();
}

TEST_F(EngineProcess, StartAccThatDoesNotParseIsAnsweredWithFailure) {
    using namespace std::string_literals;
    // Each case gets past a plain type check but must still fail to parse. 1e400 and -1e999
    // overflow a double, the third text is cut short, and the fourth has bytes after a NUL.
    const std::string cases[] = {
        // A number out of range anywhere in the records.
        start_acc("select_mode", "1e400"),
        start_acc("game_info", R"({"game_id":7,"hot":-1e999})"),
        // Cut short.
        R"({"ove_trin_msg_type":"start_acc","game_info":{"game_id":7,"game_)",
        // Bytes after a NUL: not one message.
        start_acc() + '\0' + "tail",
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(run->send_frame(text));
        auto answer = run->read_frame();
        ASSERT_TRUE(answer.has_value()) << text;
        EXPECT_EQ(*answer, kAccFailed) << text;
    }
    EXPECT_TRUE(log_contains(*run, "start_acc is not valid"));
    expect_still_serving();
}

TEST_F(EngineProcess, StopFollowedByANulAndMoreIsNotAMessage) {
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL and the bytes after it in the frame. A plain literal would end
    // at the NUL and send kStop alone.
    ASSERT_TRUE(run->send_frame(kStop + "\0{\"x\":1}"s));
    // Because of the bytes after the NUL, the whole frame is not taken as a stop, so no answer
    // comes.
    EXPECT_FALSE(run->read_frame(300).has_value());
    EXPECT_TRUE(log_contains(*run, "msg is not json"));
    expect_still_serving();
}

TEST_F(EngineProcess, OutsideTextInTheLogIsEscapedAndCut) {
    // A type that would forge a second log line, and one of 100,000 bytes.
    ASSERT_TRUE(
        run->send_frame(R"({"ove_trin_msg_type":"x\r\n2026/01/01 00:00:00 ERROR forged \u0007"})"));
    const std::string long_type(100000, 'L');
    ASSERT_TRUE(run->send_frame(R"({"ove_trin_msg_type":")" + long_type + R"("})"));
    expect_still_serving();
    EXPECT_TRUE(log_contains(*run, "msg_type:x\\r\\n2026/01/01 00:00:00 ERROR forged \\x07 ["));
    EXPECT_TRUE(
        log_contains(*run, "msg_type:" + std::string(256, 'L') + "...(cut, 100000 bytes) ["));
    const std::string log = run->log_text();
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00 ERROR forged"), std::string::npos);
    // 257 L's in a row would mean the cut did not happen.
    EXPECT_EQ(log.find(std::string(257, 'L')), std::string::npos);
}

TEST_F(EngineProcess, ZeroLengthFrameEndsTheChannelAndTheProcess) {
    // Four zero bytes announce a length of 0. The stop frame behind them is never answered,
    // because the engine ends the channel first.
    ASSERT_TRUE(run->send_raw(std::string("\0\0\0\0", 4) + EngineRun::frame(kStop)));
    EXPECT_TRUE(run->channel_closed());
    expect_clean_exit();
    EXPECT_TRUE(log_contains(*run, "frame length 0 is not valid"));
    EXPECT_TRUE(log_contains(*run, "on_io_close core process exit"));
}

TEST_F(EngineProcess, OversizedLengthEndsTheChannelCleanly) {
    // 0xFFFFFFF0 bytes announced: never allocated, the channel ends.
    ASSERT_TRUE(run->send_raw(std::string("\xf0\xff\xff\xff{}", 6)));
    // The engine must close without waiting for the announced bytes; only two bytes follow the
    // length.
    EXPECT_TRUE(run->channel_closed());
    expect_clean_exit();
    EXPECT_TRUE(log_contains(*run, "over the limit"));
}

namespace {

// How many times text stands in the engine's log.
std::size_t log_count(const EngineRun& run, const std::string& text) {
    const std::string log = run.log_text();
    std::size_t count = 0;
    // pos moves on by one byte after each hit, so overlapping matches all count; "aa" stands twice
    // in "aaa".
    for (std::size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; ++pos)
        ++count;
    return count;
}

// Waits until text stands `want` times in the log, up to timeout_ms.
bool log_count_reaches(const EngineRun& run, const std::string& text, std::size_t want,
                       int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (log_count(run, text) < want) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The log is polled every 20 ms until the count is reached or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST_F(EngineProcess, InterruptAndQuitCleanUpAndKeepServing) {
    const std::string line = "Cleaning up and shutting down...";
    std::size_t handled = 0;
    // SIGINT and SIGQUIT each log the cleanup line, but the process keeps running and answers
    // stop_acc afterwards.
    for (int sig : {SIGINT, SIGQUIT}) {
        run->kill_signal(sig);
        // Each signal writes its own line (the earlier one does not count).
        EXPECT_TRUE(log_count_reaches(*run, line, ++handled)) << sig;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(run->running()) << sig;
        expect_still_serving();
    }
    // Exactly two lines means each signal was handled once, and nothing else logged the line.
    EXPECT_EQ(log_count(*run, line), 2u);
}

TEST_F(EngineProcess, TerminateAndHangUpCleanUpAndEnd) {
    run->kill_signal(SIGTERM);
    auto status = run->wait_exit();
    ASSERT_TRUE(status.has_value());
    // The engine cleans up and then ends by SIGTERM itself; a normal exit would fail this check.
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_TRUE(log_contains(*run, "Cleaning up and shutting down..."));
}

// This test runs without the fixture because SIGHUP is sent right after the greeting, with the
// same expectations as SIGTERM.
TEST(EngineHangUp, HangUpCleansUpAndEnds) {
    ENGINE_TEST_NEEDS_NAMESPACE();
    TempDir home;
    EngineRun run(home);
    ASSERT_TRUE(run.accept_channel());
    ASSERT_TRUE(run.read_frame().has_value());
    run.kill_signal(SIGHUP);
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGHUP);
    EXPECT_TRUE(log_contains(run, "Cleaning up and shutting down..."));
}

TEST_F(EngineProcess, CrashWritesAReportIntoThePrivateFolder) {
    // The engine must catch SIGSEGV, write a report and then still die by that signal.
    run->kill_signal(SIGSEGV);
    auto status = run->wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

    const std::string dir = home.path + "/data/ves_tor_ila/crash";
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // The crash folder must be private to its owner (0700), and each report must be 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // QuelbrisatCoreDump-YYYYMMDD-HHMMSS.txt
        ASSERT_EQ(name.size(), std::string("QuelbrisatCoreDump-20240101-000000.txt").size());
        EXPECT_EQ(name.rfind("QuelbrisatCoreDump-", 0), 0u);
        ASSERT_EQ(0, stat(entry.path().c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_NE(ss.str().find("signal: 11 (SIGSEGV)"), std::string::npos) << ss.str();
        EXPECT_NE(ss.str().find("backtrace:\n"), std::string::npos);
        ++reports;
    }
    // A single SIGSEGV must leave exactly one report.
    EXPECT_EQ(reports, 1);
}

TEST_F(EngineProcess, DescriptorLimitIsRaisedToTheHardLimit) {
    // The test process lowered its own soft limit before starting the engine.
    std::ifstream in("/proc/" + std::to_string(run->pid()) + "/limits");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        // "Max open files" is 14 characters, so the soft and hard values are the first two fields
        // after it.
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, hard);
        found = true;
    }
    EXPECT_TRUE(found);
}

// Argument counts other than one and four end the engine at once; a port
// that is not a number gives port 0 and a failed connection.
TEST(EngineArguments, CountsAndBadPort) {
    ENGINE_TEST_NEEDS_NAMESPACE();
    // Argument counts of 0, 2, 3 and 5 must each end the engine with code 0 before it writes any
    // log.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"1", "2"}, {"1", "2", "3"}, {"1", "2", "3", "4", "5"}}) {
        TempDir home;
        EngineRun run(home, args);
        auto status = run.wait_exit();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(run.log_text(), "") << args.size();
    }
    TempDir home;
    EngineRun run(home, {"abc"});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(log_contains(run, "tcp server connect 127.0.0.1:0 error, GetError()="));
    EXPECT_TRUE(log_contains(run, "start ove trin io error!"));
}

TEST(EngineArguments, DiagnosticLine) {
    ENGINE_TEST_NEEDS_NAMESPACE();
    TempDir home;
    // The namespace has no Ethernet adapter: the local address is empty.
    EngineRun run(home, {"x", "192.0.2.1", "70000", "7"});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(run.stdout_text(),
              "local ip: server_ip:192.0.2.1 server_port:4464 acc_line_value:7\n");
    EXPECT_EQ(run.log_text(), "");
}

// This runs during static initialization, before any engine is started. It sets the soft
// descriptor limit to 256 when the hard limit is above 256. The engine inherits that soft limit,
// so DescriptorLimitIsRaisedToTheHardLimit can see the engine raise it.
int lower_soft_descriptor_limit = [] {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max > 256) {
        rl.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    return 0;
}();
