// The client side of engine_caller_lab_tests, run as the group member: starts
// the engine of a program folder through the client's engine controller and
// asks it for capture mode 4 on the lab's relay node. A program of its own
// (not a forked test process) so that it may start threads.
//
//   engine_caller_client PROGRAM_FOLDER/ RELAY_ADDRESS RELAY_PORT [--print-result]
//
// Exit 0 when the engine answered the start (whatever its result; with
// --print-result the result is printed as "acc_result=N"); 91 not started,
// 92 not accepted, 93 "start_acc" not sent, 94 no result; 2 usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "utilities/model/game_info.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const bool print_result = argc == 5 && std::string(argv[4]) == "--print-result";
    if (argc != 4 && !print_result)
        return 2;
    const std::string relay = argv[2];
    const auto relay_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    core::PostQueue queue;
    core::OveTrinIo io(argv[1]);
    io.set_poster(&queue);
    if (io.start_ove_trin() != 0)
        return 91;
    if (!queue.take(core::WM_ENGINE_READY, 20s))
        return 92;
    model::GameInfo game;
    game.game_id = 7;
    game.name = "demo";
    model::AreaGameInfo area;
    area.area_game_id = 11;
    area.game_area = "asia";
    area.name = game.name;
    area.acc_mode = 4;
    area.acc_line_type = 7;
    model::ProcessAccInfo rule;
    rule.str_process_name = "game.exe";
    rule.acc_tcp = true;
    rule.acc_port_line.push_back({7777, 7});
    area.process_info.push_back(rule);
    game.area_game_info.push_back(area);
    model::ServerFileInfo servers;
    servers.entrys.push_back(
        {"common_acc_node", {{"g", {model::ServerInfo{relay, relay_port, "node-a"}}}}});
    if (io.start_acc(4, game, {}, area.game_area, model::ServerInfo{}, model::ServerInfo{},
                     servers) != 0)
        return 93;
    const auto result = queue.take(core::WM_ACC_RESULT, 60s);
    const bool answered = result.has_value();
    if (answered && print_result) {
        std::printf("acc_result=%lld\n", static_cast<long long>(result->param));
        std::fflush(stdout);
    }
    io.stop_acc();
    io.stop_ove_trin();
    return answered ? 0 : 94;
}
