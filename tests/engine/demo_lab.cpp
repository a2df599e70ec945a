// demo_lab: the engine's main job in a lab of its own. Two network namespaces
// (tests/lab): "client" with the engine and the downloading program, "wan"
// with the relay-node peer as the service's line and a local web server as
// the destination. The client's engine controller starts the real ove_trin in
// "client", sends "start_acc" (capture mode 16), a file is downloaded through
// the acceleration, and "stop_acc" ends it. Prints the chosen node, the line
// reports as they arrive, bytes and speed of the download, and what was left
// on the machine after the stop (nothing, when all is well).
//
//   demo_lab [--home DIR] [size_mib]    (default 32; --help prints the usage; --home:
//   the lab's folder, the engine's HOME and log, kept after the run)
//
// Needs the privilege to make network namespaces (root, or CAP_SYS_ADMIN and
// CAP_NET_ADMIN); says so and exits 2 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engine/accel_lab.h"
#include "utilities/util/json.h"
#include "utilities/util/tool_command_line.h"

using namespace std::chrono_literals;

namespace {

using accel_lab::count_own;
using accel_lab::FileServer;
using accel_lab::kRelay;
using accel_lab::kRelayPort;
using accel_lab::listen_on;
using accel_lab::pattern;
constexpr const char* kWeb = "203.0.113.80";
constexpr std::uint16_t kWebPort = 8080;

void print_report(const core::AccPingInfo& info) {
    std::printf("line report: node %s line %u mode %d delay %d ms loss %d%% gateway %d ms\n",
                info.node_name.c_str(), info.global_acc_line, info.mode, info.global_delay,
                info.global_lost_persent, info.gay_way_delay);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    util::ToolCommandLine line(
        "demo_lab",
        "usage: demo_lab [--home DIR] [SIZE_MIB]\n"
        "  the engine's main job in a network lab of its own (as root): a download of\n"
        "  SIZE_MIB MiB (default 32) through the acceleration, then the stop\n"
        "  --home DIR  the lab's folder, kept (made where missing; it must be empty): the\n"
        "              engine's HOME, its log in DIR/data/ves_tor_ila/log/ove_trin.log\n"
        "              (default: a temporary folder, removed at the end)",
        {{"--home", true}}, 1);
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    std::size_t size = std::size_t{32} << 20;
    if (line.operands().size() > 1)
        return line.refuse("one size at most");
    if (!line.operands().empty()) {
        const std::string& text = line.operands()[0];
        char* end = nullptr;
        const unsigned long mib = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || mib == 0 || mib > 4096)
            return line.refuse("the size is a number of MiB from 1 to 4096: " + text);
        size = static_cast<std::size_t>(mib) << 20;
    }

    std::string why;
    bool no_lab = false;
    accel_lab::Setup setup;
    setup.wan_hosts = {kWeb};
    setup.on_report = print_report;
    if (line.given("--home"))
        setup.home = line.value("--home");
    auto accel = accel_lab::AccelLab::create(setup, &why, &no_lab);
    if (no_lab) {
        std::printf(
            "demo-lab: cannot build the network lab here: %s\n"
            "demo-lab: run it as root (sudo bash scripts/demo-lab), or give a user the right to "
            "make network namespaces (CAP_SYS_ADMIN and CAP_NET_ADMIN)\n",
            why.c_str());
        return 2;
    }
    std::unique_ptr<FileServer> web;
    if (accel) {
        const int fd = accel->lab().wan().in([] { return listen_on(kWeb, kWebPort); });
        if (fd >= 0)
            web = std::make_unique<FileServer>(fd, size);
    }
    if (!accel || !web) {
        std::printf("demo-lab: the relay node or the web server could not start\n");
        return 1;
    }
    vlab::Lab* lab = &accel->lab();
    const std::string home = accel->home();
    std::printf("lab: client %s behind gateway %s; relay node %s:%u; web server %s:%u\n",
                vlab::kClientAddr, vlab::kGatewayAddr, kRelay, kRelayPort, kWeb, kWebPort);

    if (!accel->start_engine(&why)) {
        std::printf("demo-lab: %s\n", why.c_str());
        return 1;
    }
    std::printf("engine: %s pid %d ready\n", accel->io().engine_path().c_str(),
                static_cast<int>(accel->engine_pid()));

    if (!accel->start_acc({accel_lab::tcp_rule("curl", kWebPort)}, &why)) {
        std::printf("demo-lab: %s\n", why.c_str());
        return 1;
    }
    std::printf("acceleration: started in mode 16 on node node-a (%s:%u), line 7\n", kRelay,
                kRelayPort);
    std::this_thread::sleep_for(1500ms);  // the first line reports

    const std::string out = home + "/download.bin";
    const vlab::RunResult dl = lab->client().run(
        {"curl", "-sS", "--max-time", "120", "-o", out, "-w", "%{size_download} %{speed_download}",
         "http://" + std::string(kWeb) + ":" + std::to_string(kWebPort) + "/file"},
        130000);
    bool ok = dl.status == 0;
    std::size_t got = 0;
    double speed = 0;
    std::sscanf(dl.out.c_str(), "%zu %lf", &got, &speed);
    {
        std::ifstream in(out, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool same = data.size() == size;
        for (std::size_t i = 0; same && i < data.size(); ++i)
            same = data[i] == pattern(i);
        ok = ok && same;
        std::printf("download: %zu of %zu bytes, %.1f MiB/s (%.0f Mbit/s), content %s\n", got, size,
                    speed / (1 << 20), speed * 8 / 1e6, same ? "checked" : "WRONG");
    }
    if (dl.status != 0)
        std::printf("download failed: %s\n", dl.err.c_str());
    std::uint64_t relayed = 0;
    for (const peers::RelayedFlow& f : accel->relay().flows())
        relayed += f.bytes_down;
    std::printf("relay node: %llu bytes relayed to the client; the web server saw %s\n",
                static_cast<unsigned long long>(relayed), web->last_peer().c_str());
    ok = ok && relayed >= size && web->last_peer() == kRelay;

    const bool ended = accel->stop_acc();
    const std::size_t routes =
        count_own(lab->client(), {"route", "show", "table", "all"}, "protocol", {"211"});
    const std::size_t rules = count_own(lab->client(), {"rule", "show"}, "table", {"2661", "2662"});
    const bool adapter = lab->client().run({"ip", "link", "show", "vestorilatun"}).status == 0;
    std::printf("stop: engine %s; left behind: %zu routes, %zu policy rules, adapter %s\n",
                ended ? "ended" : "still running", routes, rules,
                adapter ? "still there" : "removed");
    ok = ok && routes == 0 && rules == 0 && !adapter;
    web.reset();
    accel.reset();
    std::printf("demo-lab: %s\n", ok ? "all done" : "FAILED");
    return ok ? 0 : 1;
}
