// vinst_peer: the client's engine controller as a user runs it from the
// installed program folder (a test peer of installed_layout_tests).
//
//   vinst_peer UID GID GROUPS PROGRAM_DIR URL BYTES
//
// Started as root inside the lab's "client" namespace, it first becomes UID
// (primary group GID, supplementary groups GROUPS: comma separated, "-" for
// none), then, with HOME and XDG_DATA_HOME of that user in its environment:
// launches PROGRAM_DIR's ove_trin through core::OveTrinIo (automatic: the
// file's capabilities decide), checks the engine runs as this user with
// exactly cap_net_admin and cap_net_raw (the TUN device is every user's, as
// a desktop's udev makes it; given so in a mount namespace of the peer's own
// where this machine keeps it root's), sends "start_acc" in capture mode 16
// for the lab game (curl on the destination's port, line 7 of node-a),
// downloads URL with curl and checks BYTES bytes of the lab's pattern, sends
// "stop_acc" and waits for the engine to end. Prints one line per step.
// Exit 0 when every step held; 3 when the engine could not be started (the
// controller's error lines are printed from the log), 1 otherwise.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/engine/accel_lab.h"
#include "utilities/model/server_file.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;
using accel_lab::pattern;

namespace {

std::uint64_t effective_caps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return ~0ull;
}

long real_uid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Uid:", 0) == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (argc != 7) {
        std::printf("usage: vinst_peer UID GID GROUPS PROGRAM_DIR URL BYTES\n");
        return 1;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    std::vector<gid_t> groups;
    for (std::stringstream list(argv[3]); list.good();) {
        std::string g;
        std::getline(list, g, ',');
        if (!g.empty() && g != "-")
            groups.push_back(static_cast<gid_t>(std::strtoul(g.c_str(), nullptr, 10)));
    }
    const std::string program_dir = argv[4];
    const std::string url = argv[5];
    const std::size_t bytes = std::strtoul(argv[6], nullptr, 10);
    // A desktop's udev gives every user the TUN device (mode 0666); where
    // this machine keeps it root's alone, this process gets a node of its
    // own in a mount namespace of its own, the machine's stays as it is.
    struct stat tun {};
    if (stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
            mknod("/dev/net/tun", S_IFCHR | 0666, tun.st_rdev) != 0 ||
            chmod("/dev/net/tun", 0666) != 0) {
            std::printf("could not give the TUN device to users: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("tun: /dev/net/tun mode 0666 in this process's mount namespace\n");
    }
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        std::printf("could not become uid %u: %s\n", uid, std::strerror(errno));
        return 1;
    }
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::printf("user: uid %u, effective capabilities %llx\n", getuid(),
                static_cast<unsigned long long>(effective_caps(getpid())));

    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home == nullptr)
        return 1;
    const std::string log_dir = std::string(data_home) + "/ves_tor_ila/log";
    std::filesystem::create_directories(log_dir);
    init_log(log_dir, kMainProgramLog);

    core::PostQueue queue;
    core::OveTrinIo io(program_dir);
    io.set_poster(&queue);
    if (io.start_ove_trin() != 0) {
        std::printf("start: the engine %s could not be started\n", io.engine_path().c_str());
        std::istringstream log(read_all(log_dir + "/" + kMainProgramLog.file_name));
        for (std::string line; std::getline(log, line);)
            if (line.find("ove trin") != std::string::npos)
                std::printf("log: %s\n", line.c_str());
        return 3;
    }
    if (!queue.take(core::WM_ENGINE_READY, 60s)) {
        std::printf("start: the engine did not announce itself\n");
        return 1;
    }
    const pid_t engine = io.engine_pid();
    const std::uint64_t caps = effective_caps(engine);
    const std::uint64_t wanted = (1ull << 12) | (1ull << 13);
    std::printf("engine: %s pid %d uid %ld capabilities %llx\n", io.engine_path().c_str(),
                static_cast<int>(engine), real_uid(engine), static_cast<unsigned long long>(caps));
    bool ok = real_uid(engine) == static_cast<long>(uid) && caps == wanted;

    model::GameInfo game;
    game.game_id = 7;
    game.name = "lab game";
    model::AreaGameInfo area;
    area.area_game_id = 11;
    area.game_area = "asia";
    area.name = game.name;
    area.acc_mode = 16;
    area.acc_line_type = 7;
    area.acc_net_limit = 1 << 30;
    area.down_load_net_limit = 1 << 30;
    const std::size_t port_at = url.rfind(':');
    const auto port =
        static_cast<std::uint16_t>(std::strtoul(url.c_str() + port_at + 1, nullptr, 10));
    area.process_info = {accel_lab::tcp_rule("curl", port)};
    game.area_game_info.push_back(area);
    model::ServerFileInfo servers;
    servers.entrys.push_back(
        {"common_acc_node",
         {{"g",
           {model::ServerInfo{accel_lab::kRelay, accel_lab::kRelayPort, accel_lab::kNodeName}}}}});
    if (io.start_acc(16, game, {}, area.game_area, model::ServerInfo{}, model::ServerInfo{},
                     servers) != 0) {
        std::printf("start_acc: could not be sent\n");
        return 1;
    }
    auto result = queue.take(core::WM_ACC_RESULT, 60s);
    if (!result || result->param != 0) {
        std::printf("start_acc: the acceleration did not start\n");
        for (const auto& f : std::filesystem::directory_iterator(log_dir)) {
            std::istringstream log(read_all(f.path()));
            for (std::string line; std::getline(log, line);)
                if (line.find("rror") != std::string::npos ||
                    line.find("ail") != std::string::npos || line.find("TUN") != std::string::npos)
                    std::printf("log %s: %s\n", f.path().filename().c_str(), line.c_str());
        }
        io.stop_ove_trin();
        return 1;
    }
    std::printf("start_acc: accelerated in mode 16\n");

    const std::string out = std::string(std::getenv("HOME")) + "/download.bin";
    pid_t curl = 0;
    int status = -1;
    if (plat::spawn_process({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", out, url}, &curl) !=
            0 ||
        plat::wait_child(curl, 150000, &status) != 1 || status != 0) {
        std::printf("download: curl failed (status %d)\n", status);
        ok = false;
    }
    const std::string data = read_all(out);
    bool same = data.size() == bytes;
    for (std::size_t i = 0; same && i < data.size(); ++i)
        same = data[i] == pattern(i);
    std::printf("download: %zu of %zu bytes, content %s\n", data.size(), bytes,
                same ? "checked" : "WRONG");
    ok = ok && same;

    io.stop_acc();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((io.engine_pid() != 0 || core::process_alive(engine)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const bool ended = io.engine_pid() == 0 && !core::process_alive(engine);
    std::printf("stop: engine %s\n", ended ? "ended" : "STILL RUNNING");
    ok = ok && ended;
    return ok ? 0 : 1;
}
