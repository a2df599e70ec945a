// The member's client of member_flows_lab_tests: a group member's engine
// controller accelerating everything of the default process "other".
//
//   member_acc_client UID GID GROUP PROGRAM_FOLDER/ MODE RELAY_ADDRESS RELAY_PORT
//
// Started as root inside the lab's "client" namespace, it gives itself a TUN
// device node open to users in a mount namespace of its own where the
// machine keeps /dev/net/tun root's (a desktop's udev makes it 0666), becomes
// UID (group GID, supplementary group GROUP), starts PROGRAM_FOLDER's engine
// through core::OveTrinIo (its file capabilities decide) and sends
// "start_acc" in capture mode MODE (16 or 8) for one game whose only rule is
// the default process "other": TCP to port 80, every UDP datagram and every
// echo request on line 7 of the relay node. Prints "accelerating" once the
// engine reports the start, then waits for its standard input to close,
// sends "stop_acc" and ends the engine.
// Exit 0 when all of that held; 2 usage, 89 no TUN node, 90 no change of
// user, 91 engine not started, 92 not announced, 93 "start_acc" not sent,
// 94 no result or a failed one, 95 the engine did not end.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "utilities/model/game_info.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 8)
        return 2;
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    const gid_t group = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
    const std::string program_dir = argv[4];
    const int mode = std::atoi(argv[5]);
    const std::string relay = argv[6];
    const auto relay_port = static_cast<std::uint16_t>(std::atoi(argv[7]));

    struct stat tun {};
    if (stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) {
        if (unshare(CLONE_NEWNS) != 0 ||
            (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
             mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ||
            mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
            mknod("/dev/net/tun", S_IFCHR | 0666, tun.st_rdev) != 0 ||
            chmod("/dev/net/tun", 0666) != 0)
            return 89;
    }
    const gid_t groups[] = {group};
    if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return 90;
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);

    core::PostQueue queue;
    core::OveTrinIo io(program_dir);
    io.set_poster(&queue);
    if (io.start_ove_trin() != 0)
        return 91;
    if (!queue.take(core::WM_ENGINE_READY, 60s))
        return 92;
    model::GameInfo game;
    game.game_id = 7;
    game.name = "lab game";
    model::AreaGameInfo area;
    area.area_game_id = 11;
    area.game_area = "asia";
    area.name = game.name;
    area.acc_mode = mode;
    area.acc_line_type = 7;
    area.acc_net_limit = 1 << 30;
    area.down_load_net_limit = 1 << 30;
    model::ProcessAccInfo other;
    other.str_process_name = "other";
    other.acc_tcp = true;
    other.tcp_acc_line_type = 7;
    other.acc_port_line.push_back(model::PortLine{80, 7});
    other.acc_udp = true;
    other.udp_acc_line_type = 7;
    other.acc_icmp = true;
    other.icmp_acc_line_type = 7;
    area.process_info.push_back(other);
    game.area_game_info.push_back(area);
    model::ServerFileInfo servers;
    servers.entrys.push_back(
        {"common_acc_node", {{"g", {model::ServerInfo{relay, relay_port, "node-a"}}}}});
    if (io.start_acc(mode, game, {}, area.game_area, model::ServerInfo{}, model::ServerInfo{},
                     servers) != 0)
        return 93;
    auto result = queue.take(core::WM_ACC_RESULT, 90s);
    if (!result || result->param != 0) {
        io.stop_ove_trin();
        return 94;
    }
    const pid_t engine = io.engine_pid();
    std::printf("accelerating\n");
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    io.stop_acc();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((io.engine_pid() != 0 || core::process_alive(engine)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (io.engine_pid() != 0 || core::process_alive(engine)) {
        io.stop_ove_trin();
        return 95;
    }
    return 0;
}
