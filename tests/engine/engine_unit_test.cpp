// Command line, crash reports and the channel client, in the test process
// (which runs in its own network namespace, see engine_harness.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/command_line.h"
#include "engine/uicoreio.h"
#include "platform/crash_report.h"
#include "tests/engine/engine_harness.h"
#include "utilities/util/util_ipc_client.h"
#include "utilities/util/util_time.h"

using enginetest::TempDir;

TEST(CommandLine, RunKindByArgumentCount) {
    const std::pair<int, engine::RunKind> cases[] = {
        {1, engine::RunKind::kQuit}, {2, engine::RunKind::kChannel},    {3, engine::RunKind::kQuit},
        {4, engine::RunKind::kQuit}, {5, engine::RunKind::kDiagnostic}, {6, engine::RunKind::kQuit},
        {0, engine::RunKind::kQuit},
    };
    for (const auto& [argc, want] : cases)
        EXPECT_EQ(engine::run_kind(argc), want) << argc;
}

// The cases show the text read as a decimal int, with leading blanks skipped, parsing stopped at
// the first non-digit and out-of-range values clamped, then cut to 16 bits with no byte swap:
// 70000 mod 65536 gives 4464.
TEST(CommandLine, PortArgumentIsTheNetworkOrderPortReadLittleEndian) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"20675", 20675},  // port 50000
        {"0", 0},
        {"abc", 0},
        {"12abc", 12},
        {" 258", 258},
        {"70000", 4464},         // cut to 16 bits
        {"-1", 65535},           // -1 cut to 16 bits
        {"99999999999", 65535},  // clamped to INT_MAX, then cut
        {"-99999999999", 0},     // clamped to INT_MIN, then cut
        {"", 0},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(engine::port_field_from_argument(text), want) << text;

    // The value goes into sin_port unchanged: 20675 reaches port 50000.
    sockaddr_in sa{};
    // 20675 is 0x50C3; stored raw, its bytes on a little-endian host are C3 50, which ntohs reads
    // as 0xC350, that is 50000, and port_argument is expected to give the inverse.
    sa.sin_port = engine::port_field_from_argument("20675");
    EXPECT_EQ(ntohs(sa.sin_port), 50000);
    EXPECT_EQ(enginetest::EngineRun::port_argument(50000), "20675");
}

TEST(LocalClock, FollowsTheSystemClock) {
    const std::int64_t local = util::local_now_ms();
    // now_ms is cast to a signed type so the difference can go negative before llabs.
    const std::int64_t utc = static_cast<std::int64_t>(util::now_ms());
    // Outside the repeated hour at the end of daylight saving they agree.
    EXPECT_LT(std::llabs(local - utc), 2000) << local << " " << utc;
}

TEST(CrashReport, NameAndDebuggerCheck) {
    // Every date and time field is zero padded: month 3, day 9, hour 7, minute 5 and second 1 give
    // 20240309-070501.
    EXPECT_EQ(plat::crash_report_name("QuelbrisatCoreDump", 2024, 3, 9, 7, 5, 1),
              "QuelbrisatCoreDump-20240309-070501.txt");
    EXPECT_EQ(plat::crash_report_name("QuelbrisatDump", 1999, 12, 31, 23, 59, 59),
              "QuelbrisatDump-19991231-235959.txt");
    // The test process is not traced here, so the check must report no debugger.
    EXPECT_FALSE(plat::debugger_attached());
}

namespace {

// The protected page's address is global because the captureless case lambdas must convert to
// plain function pointers and cannot capture it.
std::uintptr_t g_fault_page = 0;

[[gnu::noinline]] int recurse(int depth) {
    // Each frame reserves 4096 bytes, and the volatile write plus the use of pad[0] after the call
    // keep the frame from being removed or turned into a tail call, so the stack overflows.
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth < 0)  // never: the recursion only ends by overflowing the stack
        return 0;
    return recurse(depth + 1) + pad[0];
}

// Runs `crash` in a child that installed the handler over `folder`; returns
// the child's wait status and the texts of the reports written.
std::pair<int, std::vector<std::string>> crash_child(const std::string& folder, void (*crash)()) {
    // The crash runs in a forked child so the handler and the fatal signal never touch the test
    // process; exit 99 marks a failed install and 98 a crash that returned.
    pid_t pid = fork();
    if (pid == 0) {
        if (plat::install_crash_handler(folder, "QuelbrisatDump") != 0)
            _exit(99);
        crash();
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> reports;
    std::error_code ec;
    // Reports are read only after the child is reaped, so each file is complete; a missing folder
    // sets ec and leaves the list empty instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        reports.push_back(e.path().filename().string() + "\n" + ss.str());
    }
    return {status, reports};
}

}  // namespace

TEST(CrashReport, FaultsAreReportedAndStillEndTheProcess) {
    // A page the children inherit, where a write faults.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_fault_page = reinterpret_cast<std::uintptr_t>(page);
    char fault_address[32];
    // The expected line has the faulting address as 16 zero-padded hex digits: the page plus the
    // 8-byte offset that the first case writes.
    std::snprintf(fault_address, sizeof fault_address, "address: 0x%016llx",
                  static_cast<unsigned long long>(g_fault_page + 8));
    struct Case {
        const char* what;
        void (*crash)();
        int sig;
    } cases[] = {
        {"write to a protected page",
         [] { *reinterpret_cast<volatile int*>(g_fault_page + 8) = 1; }, SIGSEGV},
        {"stack overflow", [] { recurse(0); }, SIGSEGV},
        {"abort", [] { abort(); }, SIGABRT},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Neither level of this folder exists yet, so the handler has to create them, and the mode
        // check below expects 0700.
        const std::string folder = dir.path + "/deep/crash";
        auto [status, reports] = crash_child(folder, c.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what << " status " << status;
        EXPECT_EQ(WTERMSIG(status), c.sig) << c.what;
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0].rfind("QuelbrisatDump-", 0), 0u);
        EXPECT_NE(reports[0].find("signal: " + std::to_string(c.sig)), std::string::npos)
            << reports[0];
        EXPECT_NE(reports[0].find("backtrace:\n"), std::string::npos);
        // Only the protected-page write faults at a known address; the overflow's address depends
        // on where the stack ran out.
        if (c.sig == SIGSEGV && std::string(c.what) != "stack overflow") {
            EXPECT_NE(reports[0].find(fault_address), std::string::npos) << reports[0];
        }
        struct stat st {};
        ASSERT_EQ(0, stat(folder.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
    }
    munmap(page, 4096);
}

TEST(CrashReport, NoReportIntoAFolderOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another owner";
    TempDir dir;
    const std::string folder = dir.path + "/crash";
    // With mode 0777, permissions alone would not stop the write, so only the foreign owner set
    // next can explain an empty folder.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chown(folder.c_str(), 12345, 12345));
    auto [status, reports] = crash_child(folder, [] { raise(SIGBUS); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    EXPECT_TRUE(reports.empty());
}

// With a tracer attached the handler writes nothing and the signal still
// ends the process.
TEST(CrashReport, NothingIsWrittenUnderADebugger) {
    TempDir dir;
    const std::string folder = dir.path + "/crash";
    pid_t pid = fork();
    if (pid == 0) {
        // PTRACE_TRACEME makes the parent the tracer, so debugger_attached must turn true; exits
        // 97 and 96 mark these two setup failures.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(97);
        if (!plat::debugger_attached())
            _exit(96);
        if (plat::install_crash_handler(folder, "QuelbrisatDump") != 0)
            _exit(99);
        raise(SIGBUS);
        _exit(98);
    }
    int status = 0;
    for (;;) {
        // Each signal stops a tracee first, so the loop resumes it with the same signal until
        // waitpid reports an end that is not a stop.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!WIFSTOPPED(status))
            break;
        // Pass every signal on, as a debugger that lets the program go does.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(WSTOPSIG(status)));
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    struct stat st {};
    // The handler is expected not even to create the report folder.
    EXPECT_NE(0, stat(folder.c_str(), &st)) << "a report folder was made";
}

// The channel client against a listener of the test.
class IpcClient : public ::testing::Test {
protected:
    void SetUp() override {
        ENGINE_TEST_NEEDS_NAMESPACE();
        // The address is loopback with port 0, so the kernel picks a free port; getsockname reads
        // it back in network order, the form start takes.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, listen(listener, 4));
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port_field = a.sin_port;
    }
    void TearDown() override {
        if (peer >= 0)
            close(peer);
        close(listener);
    }
    void start_and_accept() {
        // The two callbacks may run on a thread of the client, which is why msgs and closed are
        // guarded by mu and signalled through cv.
        ASSERT_EQ(0, client.start(
                         port_field,
                         [this](const char* t, std::size_t n) {
                             std::lock_guard<std::mutex> l(mu);
                             msgs.emplace_back(t, n);
                             cv.notify_all();
                         },
                         [this] {
                             std::lock_guard<std::mutex> l(mu);
                             closed = true;
                             cv.notify_all();
                         }));
        // start connects first; the backlog of 4 lets that connect finish before accept takes it.
        peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
    }
    bool wait_for(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> l(mu);
        // The wait is bounded at five seconds and returns false on timeout, so a failing assertion
        // replaces a hang.
        return cv.wait_for(l, std::chrono::seconds(5), pred);
    }

    int listener = -1;
    int peer = -1;
    std::uint16_t port_field = 0;
    util_ipc_client client;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> msgs;
    bool closed = false;
};

TEST_F(IpcClient, HandsFramesOverAndReportsPeerClose) {
    start_and_accept();
    // Both frames go in one send, so the client has to split the stream itself.
    const std::string bytes =
        enginetest::EngineRun::frame("{\"a\":1}") + enginetest::EngineRun::frame("{\"b\":2}");
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(wait_for([&] { return msgs.size() == 2; }));
    EXPECT_EQ(msgs[0], "{\"a\":1}");
    EXPECT_EQ(msgs[1], "{\"b\":2}");

    // A send goes out as one frame, with the echo between length and text.
    std::string echoed;
    ASSERT_EQ(0, client.send_msg("{\"c\":3}", [&](std::string_view t) { echoed = t; }));
    EXPECT_EQ(echoed, "{\"c\":3}");
    char buf[11];
    // The 11 bytes are a 4-byte little-endian length of 7 followed by the 7 text bytes;
    // MSG_WAITALL gathers them even if they arrive split.
    ASSERT_EQ(recv(peer, buf, sizeof buf, MSG_WAITALL), 11);
    EXPECT_EQ(std::string(buf, 11), std::string("\x07\0\0\0{\"c\":3}", 11));

    close(peer);
    peer = -1;
    ASSERT_TRUE(wait_for([&] { return closed; }));
    EXPECT_FALSE(client.connected());
    // Once the peer has closed, send_msg fails with -1.
    EXPECT_EQ(-1, client.send_msg("{\"d\":4}"));
}

TEST_F(IpcClient, StopWakesTheReaderWithoutTheCloseHandler) {
    start_and_accept();
    const auto t0 = std::chrono::steady_clock::now();
    // stop must wake the client within two seconds and must not call the close handler, which is
    // kept for the peer ending the channel.
    client.stop();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(closed);
    // The peer sees the channel end.
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    char c;
    // A recv of 0 is the orderly end that the client's stop produced.
    EXPECT_EQ(0, recv(peer, &c, 1, 0));
    EXPECT_EQ(-1, client.send_msg("{\"x\":1}"));
}

TEST_F(IpcClient, ConnectFailureLeavesNothingOpen) {
    close(listener);
    // The new socket is neither bound nor listening, so connecting to the old port fails and start
    // must return -1 with nothing connected.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(-1, client.start(port_field, nullptr, nullptr));
    EXPECT_FALSE(client.connected());
}

TEST(Messages, AccPingInfoCarriesEveryKeyAndZeroLoad) {
    // The keys come out in alphabetical order, global_load is 0 though no argument supplies it,
    // and the node name's UTF-8 bytes pass through unescaped.
    EXPECT_EQ(
        acc_ping_info_text(65535, 42, 10, {600, 41, 43}, 12, -1, "\xe4\xb8\x9c\xe4\xba\xac-01", 16),
        R"({"entry_delay":12,"gay_way_delay":-1,"global_acc_line":65535,)"
        R"("global_delay":42,"global_load":0,"global_lost_persent":10,)"
        R"("global_vec_delay":[600,41,43],"mode":16,"node_name":")"
        "\xe4\xb8\x9c\xe4\xba\xac-01"
        R"(",)"
        R"("ove_trin_msg_type":"acc_ping_info"})");
}
