// Drives one engine session through the engine controller, as the main window
// will: start the engine from the driver's own folder, wait for it to announce
// itself ("ove_trin_ok", which also means its connection passed the owner
// check), then end it and see it reaped. Prints every message posted to the
// "window".
//
// With --round-trip it also sends a start and a stop, as an acceleration
// would. A start changes the routes, so --round-trip is refused unless
// loopback is the only interface (a network namespace of its own, which
// scripts/demo makes when it runs as root).
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/win_errors.h"
#include "utilities/model/game_info.h"
#include "utilities/model/server_file.h"
#include "utilities/util/tool_command_line.h"
#include "utilities/util/util_ipc_server.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace {

const char* message_name(std::uint32_t m) {
    switch (m) {
        case core::WM_ACC_RESULT:
            return "WM_ACC_RESULT";
        case core::WM_ENGINE_READY:
            return "WM_ENGINE_READY";
        case core::WM_ENGINE_GONE:
            return "WM_ENGINE_GONE";
        case core::WM_ACC_PING_INFO:
            return "WM_ACC_PING_INFO";
        default:
            return "?";
    }
}

// The terminal is shared with the engine, which writes each frame's text
// without a line end: its output comes through a pipe, and each of the
// driver's own lines starts on a fresh line.
class Console {
public:
    // Keeps the terminal and puts a pipe in its place for programs started
    // from now on. False when that cannot be done (output then goes as it is).
    bool capture() {
        int p[2];
        out_ = dup(STDOUT_FILENO);
        if (out_ < 0 || pipe2(p, O_CLOEXEC) != 0)
            return false;
        if (dup2(p[1], STDOUT_FILENO) < 0)
            return false;
        close(p[1]);
        reader_ = std::thread([this, fd = p[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                write_all(buf, static_cast<std::size_t>(n));
                at_line_start_ = buf[n - 1] == '\n';
            }
            close(fd);
        });
        return true;
    }

    // Gives the terminal back; the engine's last bytes are still shown.
    void release() {
        if (out_ < 0)
            return;
        dup2(out_, STDOUT_FILENO);  // the pipe's last writer here is gone
        if (reader_.joinable())
            reader_.join();
    }

    void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[2048];
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mu_);
        if (!at_line_start_)
            write_all("\n", 1);
        const std::string line = std::string("driver: ") + text + "\n";
        write_all(line.data(), line.size());
        at_line_start_ = true;
    }

private:
    void write_all(const char* p, std::size_t n) {
        const int fd = out_ >= 0 ? out_ : STDOUT_FILENO;
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w <= 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    std::mutex mu_;
    int out_ = -1;
    bool at_line_start_ = true;
    std::thread reader_;
};

Console g_console;

bool expect(core::PostQueue& queue, std::uint32_t message, std::int64_t* param) {
    auto m = queue.take(20s);
    if (!m) {
        g_console.say("nothing posted within 20 s (waiting for %s)", message_name(message));
        return false;
    }
    g_console.say("posted %s (%u) param=%lld", message_name(m->message), m->message,
                  static_cast<long long>(m->param));
    if (m->message != message) {
        g_console.say("expected %s", message_name(message));
        return false;
    }
    if (param)
        *param = m->param;
    return true;
}

// The real uid of a running process (its status file is readable even when
// the process is not dumpable); -1 when unknown.
long process_uid(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long uid = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Uid:", 4) == 0) {
            uid = std::strtol(line + 4, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return uid;
}

// True when loopback is the only network interface here: a network
// namespace of the demo's own, where nothing a start changes reaches the
// machine's network.
bool only_loopback_here() {
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return false;
    bool only_lo = true;
    for (auto* n = names; n->if_index != 0; ++n)
        only_lo = only_lo && std::strcmp(n->if_name, "lo") == 0;
    if_freenameindex(names);
    return only_lo;
}

// "start_acc", its answer, "stop_acc" and "stop_acc_result" (the controller
// then ends the engine on its channel thread).
bool round_trip(core::OveTrinIo& io, core::PostQueue& queue, pid_t pid) {
    model::GameInfo game;
    game.game_id = 1;
    game.name = "demo game";
    model::AreaGameInfo area;
    area.area_game_id = 11;
    area.game_area = "demo area";
    area.name = game.name;
    area.acc_mode = 16;
    game.area_game_info.push_back(area);
    const int sent = io.start_acc(0, game, {}, area.game_area, model::ServerInfo{},
                                  model::ServerInfo{}, model::ServerFileInfo{});
    g_console.say("start_acc sent: %d", sent);
    std::int64_t result = 0;
    if (sent != 0 || !expect(queue, core::WM_ACC_RESULT, &result))
        return false;
    g_console.say("start answered %lld%s", static_cast<long long>(result),
                  result == 0 ? " (accelerating)" : " (not started)");

    const int stopped = io.stop_acc();
    g_console.say("stop_acc sent: %d", stopped);
    if (stopped != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (io.engine_pid() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (io.engine_pid() != 0) {
        g_console.say("no stop_acc_result within 20 s");
        return false;
    }
    g_console.say("stop_acc_result received, channel closed");
    (void)pid;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    util::ToolCommandLine line(
        "ove_trin_driver",
        "usage: ove_trin_driver [--round-trip]\n"
        "  starts the engine beside this program as the client does, waits for it to\n"
        "  announce itself, then ends it\n"
        "  --round-trip  also a start and a stop (only where loopback is the only\n"
        "                interface)",
        {{"--round-trip", false}});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (!line.operands().empty())
        return line.refuse("unexpected argument " + line.operands()[0]);
    const bool want_round_trip = line.given("--round-trip");
    g_console.capture();
    if (want_round_trip && !only_loopback_here()) {
        g_console.say(
            "--round-trip refused: this network namespace has interfaces other than loopback, "
            "and a start would change its routes");
        g_console.release();
        return 2;
    }

    // The engine's log folder exists before the engine runs (the engine makes
    // no folder of its own).
    const std::string log_dir = plat::app_data_dir() + "/log";
    const int log_fd = plat::open_owned_folder(log_dir.c_str(), plat::folder_owner_uid(), true);
    if (log_fd >= 0)
        close(log_fd);
    g_console.say("the engine's log: %s/%s%s", log_dir.c_str(), kEngineLog.file_name,
                  log_fd >= 0 ? "" : " (the folder cannot be made: the engine logs nothing)");

    core::PostQueue queue;
    core::OveTrinIo io(util::exe_dir());
    io.set_poster(&queue);

    g_console.say("starting %s", io.engine_path().c_str());
    if (io.start_ove_trin() != 0) {
        const std::string problem = core::engine_access_problem(io.engine_path());
        g_console.say("the engine could not be started%s%s", problem.empty() ? "" : ": ",
                      problem.c_str());
        g_console.release();
        return 1;
    }
    const pid_t pid = io.engine_pid();
    g_console.say("engine pid %d, channel 127.0.0.1:%hu, argument %s", static_cast<int>(pid),
                  ntohs(io.listen_port()), util::ipc_port_argument(io.listen_port()).c_str());

    bool ok = expect(queue, core::WM_ENGINE_READY, nullptr);
    if (ok) {
        g_console.say(
            "engine ready (\"ove_trin_ok\"): its connection passed the owner check (socket "
            "of uid %u, launched pid %d alive)",
            static_cast<unsigned>(process_uid(pid)), static_cast<int>(pid));
        if (want_round_trip) {
            ok = round_trip(io, queue, pid);
        } else {
            g_console.say(
                "no start_acc sent: the engine runs in this machine's own network namespace, "
                "where a start would change the routes; stopping it");
            io.stop_ove_trin();
        }
    }
    if (!ok)
        io.stop_ove_trin();
    // The controller kills and reaps the engine.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool gone = false;
    while (!(gone = kill(pid, 0) != 0 && errno == ESRCH) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    g_console.say("engine pid %d %s", static_cast<int>(pid),
                  gone ? "ended and reaped" : "still exists");
    if (auto extra = queue.take(200ms)) {
        g_console.say("unexpected %s posted", message_name(extra->message));
        ok = false;
    }
    g_console.release();
    return ok && gone ? 0 : 1;
}
