// Drives one engine session through the engine controller, as the main window
// will: start the engine, wait for it to announce itself, send a start, then a
// stop, and see the engine end. Prints every message posted to the "window".
// Run it in a network namespace of its own (scripts/demo does).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "utilities/model/game_info.h"
#include "utilities/model/server_file.h"
#include "utilities/util/util_ipc_server.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/acc_ping_info.h"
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

bool expect(core::PostQueue& queue, std::uint32_t message, std::int64_t* param) {
    auto m = queue.take(20s);
    if (!m) {
        std::printf("driver: nothing posted within 20 s (waiting for %s)\n", message_name(message));
        return false;
    }
    std::printf("driver: posted %s (%u) param=%lld\n", message_name(m->message), m->message,
                static_cast<long long>(m->param));
    if (m->message != message) {
        std::printf("driver: expected %s\n", message_name(message));
        return false;
    }
    if (param)
        *param = m->param;
    return true;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    core::PostQueue queue;
    core::OveTrinIo io(util::exe_dir());
    io.set_poster(&queue);

    std::printf("driver: starting %s\n", io.engine_path().c_str());
    if (io.start_ove_trin() != 0) {
        std::printf("driver: the engine could not be started\n");
        return 1;
    }
    const pid_t pid = io.engine_pid();
    std::printf("driver: engine pid %d, channel 127.0.0.1:%hu, argument %s\n",
                static_cast<int>(pid), ntohs(io.listen_port()),
                util::ipc_port_argument(io.listen_port()).c_str());

    if (!expect(queue, core::WM_ENGINE_READY, nullptr))
        return 1;
    std::printf("driver: engine ready (\"ove_trin_ok\")\n");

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
    std::printf("driver: start_acc sent: %d\n", sent);
    std::int64_t result = 0;
    if (sent != 0 || !expect(queue, core::WM_ACC_RESULT, &result))
        return 1;
    std::printf("driver: start answered %lld%s\n", static_cast<long long>(result),
                result == 0 ? " (accelerating)" : " (not started)");

    const int stopped = io.stop_acc();
    std::printf("driver: stop_acc sent: %d\n", stopped);
    if (stopped != 0)
        return 1;
    // "stop_acc_result" makes the controller end the engine on its channel thread.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (io.engine_pid() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (io.engine_pid() != 0) {
        std::printf("driver: no stop_acc_result within 20 s\n");
        return 1;
    }
    std::printf("driver: stop_acc_result received, channel closed\n");
    // The controller kills and reaps the engine on the channel thread.
    bool gone = false;
    while (!(gone = kill(pid, 0) != 0 && errno == ESRCH) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::printf("driver: engine pid %d %s\n", static_cast<int>(pid),
                gone ? "ended and reaped" : "still exists");
    if (auto extra = queue.take(200ms)) {
        std::printf("driver: unexpected %s posted\n", message_name(extra->message));
        return 1;
    }
    return gone ? 0 : 1;
}
