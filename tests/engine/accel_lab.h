// An accelerated lab: the network lab (tests/lab) with the relay-node peer as
// the service's line in "wan" (control and TCP relay side), and the real
// ove_trin started in "client" through the client's engine controller, the
// way the desktop client starts it: a copy of the build's engine and its
// tools in a folder root alone may change (tests/support/engine_folder.h).
// Used by demo_lab and the whole-engine benchmark.
//
//   auto a = accel_lab::AccelLab::create(setup, &why);   // lab and relay node
//   a->lab().wan().in([] { ... servers of the destination ... });
//   a->start_engine(&why);                               // ove_trin, ready
//   a->start_acc(rules, &why);                           // "start_acc", mode 16
//   ... traffic from client to the destination ...
//   a->stop_acc();                                       // "stop_acc", engine ends
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/vlab.h"
#include "tests/peers/relay_node/control_server.h"
#include "tests/peers/relay_node/relay_node.h"
#include "tests/peers/relay_node/tcp_relay.h"
#include "tests/support/engine_folder.h"
#include "utilities/model/game_info.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"

namespace accel_lab {

inline constexpr const char* kRelay = "203.0.113.10";
inline constexpr std::uint16_t kRelayPort = 7000;
inline constexpr std::uint8_t kScramble = 0x5c;
inline constexpr const char* kNodeName = "node-a";

struct Setup {
    // Further host addresses in "wan" (destinations).
    std::vector<std::string> wan_hosts;
    // Called for every line report the engine sends ("acc_ping_info").
    std::function<void(const core::AccPingInfo&)> on_report;
    // False: node-a is not served by this process; the test runs it itself
    // at kRelay (say the relay_node program, which it can kill and restart).
    bool in_process_node = true;
    // The lab's folder: the engine's HOME, with its log in
    // data/ves_tor_ila/log/ove_trin.log and its console output, and what the
    // run downloads. Given (by a lab run by hand): made where missing, refused
    // unless empty, and kept afterwards. Empty: a temporary folder under
    // $TMPDIR, removed with the lab (tests).
    std::string home;
};

class AccelLab {
public:
    // Builds the lab, the relay node and its TCP relay side; nullptr with the
    // reason in *why (and *no_lab set when it is the network lab that could
    // not be made here: no privilege for namespaces). Sets HOME, XDG_DATA_HOME,
    // VESTORILA_RESOLV_CONF and the scramble byte of this process for the engine it starts.
    static std::unique_ptr<AccelLab> create(const Setup& setup, std::string* why,
                                            bool* no_lab = nullptr);
    ~AccelLab();
    AccelLab(const AccelLab&) = delete;
    AccelLab& operator=(const AccelLab&) = delete;

    vlab::Lab& lab() { return *lab_; }
    peers::TcpRelay& relay() { return relay_; }
    core::OveTrinIo& io() { return *io_; }
    const std::string& home() const { return home_; }
    // The folder of the engine the controller starts, ending in "/".
    const std::string& program_folder() const { return programs_->path(); }
    pid_t engine_pid() { return io_->engine_pid(); }
    // What the controller posted to the "window" besides line reports.
    core::PostQueue& queue() { return queue_; }

    // Starts ove_trin in "client" and waits for it to announce itself. Its
    // console output goes to home()/engine-console.txt.
    bool start_engine(std::string* why);
    // Sends "start_acc" with capture mode `mode` (16 by default; the area
    // allows that mode alone) for one game whose area accelerates `rules` on
    // line 7 of node-a, with the area's rate limits lifted, and waits for the
    // result.
    bool start_acc(const std::vector<model::ProcessAccInfo>& rules, std::string* why,
                   std::int32_t mode = 16);
    // Sends "stop_acc" and waits up to 20 s for the engine to end; true when it did.
    bool stop_acc();
    // Ends the engine however it stands.
    void stop_engine();

private:
    AccelLab() = default;
    class Poster;
    std::unique_ptr<vlab::Lab> lab_;
    std::unique_ptr<test_tmp::EngineFolder> programs_;
    std::string home_;
    bool keep_home_ = false;
    peers::RelayNode node_;
    peers::TcpRelay relay_;
    peers::ControlServer control_;
    core::PostQueue queue_;
    std::unique_ptr<Poster> poster_;
    std::unique_ptr<core::OveTrinIo> io_;
};

// The rule that accelerates a program's TCP to one destination port on line 7.
model::ProcessAccInfo tcp_rule(const std::string& process_name, std::uint16_t port);

// How many rows of `ip -j ARGS` run in `ns` have `key` equal to one of
// `values` (the routes, rules or links of the engine left in a namespace).
std::size_t count_own(const vlab::Namespace& ns, const std::vector<std::string>& args,
                      const char* key, const std::vector<std::string>& values);

// The byte at offset i of every download the lab's web server gives.
char pattern(std::size_t i);

// The processes running the program at `path` (their /proc/PID/exe), in
// /proc's order.
std::vector<pid_t> processes_of(const std::string& path);

// A TCP socket listening on address:port in the calling thread's network
// namespace (run it in "wan" with Namespace::in); -1 when it cannot be made.
int listen_on(const char* address, std::uint16_t port);

// The lab's web server: to every connection, after its request's head,
// `size` bytes of the pattern, then the close. It remembers the address the
// last request came from (the relay's, for an accelerated download).
class FileServer {
public:
    // Takes the listening socket `fd`.
    FileServer(int fd, std::size_t size);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    std::string last_peer() const;

private:
    void run();

    int fd_;
    std::size_t size_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string last_peer_;
    std::thread thread_;
};

}  // namespace accel_lab
