/*
 * Builds a test lab that runs the real engine against a relay node, plus small helpers for the
 * tests that use it. AccelLab::create makes the network lab, puts the relay and destination hosts
 * in "wan", prepares the engine's home folder and environment, optionally runs the relay node with
 * its TCP relay and control server inside "wan", copies the engine's programs and connects an
 * OveTrinIo controller to a Poster. The Poster sends line reports to the setup's callback and
 * every other message to queue_, which start_engine and start_acc wait on. Calls go create,
 * start_engine, start_acc, then stop_acc. FileServer answers each connection on its own thread
 * with bytes of pattern.
 */
#include "tests/engine/accel_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/engine_folder.h"
#include "tests/support/temp_folder.h"
#include "utilities/model/server_file.h"
#include "utilities/util/json.h"
#include "utilities/util/util_path.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace accel_lab {

// The "window": hands line reports to the set-up's callback and every other
// message on to the queue.
class AccelLab::Poster : public core::MainWindowPoster {
public:
    Poster(core::PostQueue& rest, std::function<void(const core::AccPingInfo&)> on_report)
        : rest_(rest), on_report_(std::move(on_report)) {}
    // Line reports are consumed here and answered true even when no callback is set or the payload
    // is not an AccPingInfo, so the queue never receives them; other messages go on with their
    // payload's ownership.
    bool post(std::uint32_t message, std::int64_t param,
              std::unique_ptr<core::MessagePayload> payload) override {
        if (message == core::WM_ACC_PING_INFO) {
            const auto* info = dynamic_cast<const core::AccPingInfo*>(payload.get());
            if (info != nullptr && on_report_)
                on_report_(*info);
            return true;
        }
        return rest_.post(message, param, std::move(payload));
    }

private:
    core::PostQueue& rest_;
    std::function<void(const core::AccPingInfo&)> on_report_;
};

std::unique_ptr<AccelLab> AccelLab::create(const Setup& setup, std::string* why, bool* no_lab) {
    std::unique_ptr<AccelLab> a(new AccelLab);
    // Only a failure to make the network lab sets *no_lab to true; every later failure leaves it
    // false.
    a->lab_ = vlab::Lab::create(why);
    if (no_lab != nullptr)
        *no_lab = !a->lab_;
    if (!a->lab_)
        return nullptr;
    // The relay's address is added before the destinations, and the first host that cannot be
    // added ends the creation with its reason in *why.
    std::vector<std::string> hosts{kRelay};
    hosts.insert(hosts.end(), setup.wan_hosts.begin(), setup.wan_hosts.end());
    for (const std::string& host : hosts)
        if (!a->lab_->add_wan_host(host, why))
            return nullptr;

    if (!setup.home.empty()) {
        // A folder the caller keeps: never one holding anything else, which
        // the run's files would mix with.
        std::error_code ec;
        const std::filesystem::path home = std::filesystem::absolute(setup.home, ec);
        std::filesystem::create_directories(home, ec);
        // ec is tested twice because is_empty writes it again: on error is_empty returns false and
        // the trailing test catches that case.
        if (ec || !std::filesystem::is_directory(home) || !std::filesystem::is_empty(home, ec) ||
            ec) {
            *why = "the lab's folder " + setup.home + " cannot be made or is not empty";
            return nullptr;
        }
        chmod(home.c_str(), 0700);
        a->home_ = home.string();
        a->keep_home_ = true;
    } else {
        a->home_ = test_tmp::make_folder("vestorila-lab");
    }
    if (a->home_.empty()) {
        *why = "mkdtemp failed";
        return nullptr;
    }
    std::filesystem::create_directories(a->home_ + "/data/ves_tor_ila/log");
    { std::ofstream(a->home_ + "/resolv.conf") << "nameserver 192.0.2.53\n"; }
    // The engine's folders and resolver file are the lab's own.
    setenv("HOME", a->home_.c_str(), 1);
    // These variables are process-wide, so the engine started later inherits them; the destructor
    // does not unset them.
    setenv("XDG_DATA_HOME", (a->home_ + "/data").c_str(), 1);
    setenv("VESTORILA_RESOLV_CONF", (a->home_ + "/resolv.conf").c_str(), 1);
    // Same value as kScramble, which the relay below is given.
    setenv("VESTORILA_RELAY_SCRAMBLE_BYTE", "0x5c", 1);

    // The || short-circuits: when the test runs its own node at kRelay, nothing is started in
    // "wan" and up is true.
    const bool up = !setup.in_process_node || a->lab_->wan().in([&] {
        if (!a->node_.add_server(peers::ServerSetup{kRelay, kRelayPort, 0, 5, {}}))
            return false;
        peers::TcpRelaySetup r;
        r.address = kRelay;
        r.scramble_byte = kScramble;
        if (!a->relay_.listen(r, why) || !a->relay_.start())
            return false;
        peers::ControlSetup c;
        c.address = kRelay;
        c.port = kRelayPort;
        // The control server advertises the port the TCP relay actually listens on, so the relay
        // must listen before this.
        c.tcp_port = a->relay_.port();
        c.udp_port = 30002;
        c.server_list = "demo-node";
        return a->control_.listen(c) && a->control_.start();
    });
    if (!up || (setup.in_process_node && !a->node_.start())) {
        // add_server, control_.listen and node_.start take no *why, so a failure there leaves it
        // empty and a generic reason is written.
        if (why->empty())
            *why = "the relay node could not start";
        return nullptr;
    }
    // The engine and its tools run from a copy where root alone may change
    // them: the engine refuses tools from anywhere else, and the build's
    // folder may be a normal user's.
    a->programs_ = std::make_unique<test_tmp::EngineFolder>(
        util::exe_dir(), test_tmp::EngineFolder::Parts::kToolsAndEngine);
    if (a->programs_->path().empty()) {
        *why = "the engine's program folder could not be copied";
        return nullptr;
    }
    // queue_ and poster_ are declared before io_, so io_ is destroyed first and the controller
    // never posts into a destroyed Poster or queue.
    a->poster_ = std::make_unique<Poster>(a->queue_, setup.on_report);
    a->io_ = std::make_unique<core::OveTrinIo>(a->programs_->path());
    a->io_->set_poster(a->poster_.get());
    return a;
}

// The engine is stopped before its home folder is removed; a folder given in Setup::home is left
// in place.
AccelLab::~AccelLab() {
    if (io_)
        io_->stop_ove_trin();
    if (!home_.empty() && !keep_home_)
        std::filesystem::remove_all(home_);
}

bool AccelLab::start_engine(std::string* why) {
    // The controller's channel and the engine both live in "client"; the
    // engine's own console output goes to a file, not between our lines.
    const int saved_out = dup(STDOUT_FILENO);
    const int engine_out = open((home_ + "/engine-console.txt").c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(engine_out, STDOUT_FILENO);
    const int started = lab_->client().in([&] { return io_->start_ove_trin(); });
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(engine_out);
    if (started != 0) {
        *why = "the engine " + io_->engine_path() + " could not be started";
        return false;
    }
    // WM_ENGINE_READY reaches queue_ through the Poster; take gives nothing after 20 s.
    if (!queue_.take(core::WM_ENGINE_READY, 20s)) {
        *why = "the engine did not announce itself";
        return false;
    }
    return true;
}

bool AccelLab::start_acc(const std::vector<model::ProcessAccInfo>& rules, std::string* why,
                         std::int32_t mode) {
    // One game (id 7) with one area whose line type 7 matches the line tcp_rule asks for, and a
    // server list whose "common_acc_node" entry points at node-a on kRelay:kRelayPort.
    model::GameInfo game;
    game.game_id = 7;
    game.name = "demo";
    model::AreaGameInfo area;
    area.area_game_id = 11;
    area.game_area = "asia";
    area.name = game.name;
    area.acc_mode = mode;
    area.acc_line_type = 7;
    // The area's own limit of accelerated traffic (336 KiB/s by default) is
    // lifted, so that transfers show the path's speed.
    area.acc_net_limit = 1 << 30;
    area.down_load_net_limit = 1 << 30;
    area.process_info = rules;
    game.area_game_info.push_back(area);
    model::ServerFileInfo servers;
    servers.entrys.push_back(
        {"common_acc_node", {{"g", {model::ServerInfo{kRelay, kRelayPort, kNodeName}}}}});
    if (io_->start_acc(mode, game, {}, area.game_area, model::ServerInfo{}, model::ServerInfo{},
                       servers) != 0) {
        *why = "start_acc could not be sent";
        return false;
    }
    auto result = queue_.take(core::WM_ACC_RESULT, 40s);
    // An empty result means the 40 s timeout passed; a nonzero param is the engine's refusal.
    if (!result || result->param != 0) {
        *why = "the acceleration did not start (see " + home_ + "/data/ves_tor_ila/log)";
        return false;
    }
    return true;
}

bool AccelLab::stop_acc() {
    io_->stop_acc();
    // Polls every 20 ms; engine_pid 0 means the engine has ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (io_->engine_pid() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return io_->engine_pid() == 0;
}

void AccelLab::stop_engine() {
    io_->stop_ove_trin();
}

model::ProcessAccInfo tcp_rule(const std::string& process_name, std::uint16_t port) {
    model::ProcessAccInfo rule;
    rule.str_process_name = process_name;
    rule.acc_tcp = true;
    // The pair is the destination port and the line, 7.
    rule.acc_port_line.push_back({port, 7});
    return rule;
}

std::size_t count_own(const vlab::Namespace& ns, const std::vector<std::string>& args,
                      const char* key, const std::vector<std::string>& values) {
    std::vector<std::string> argv{"ip", "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    const vlab::RunResult r = ns.run(argv);
    std::size_t n = 0;
    // Empty output parses as an empty array, giving 0. A row is counted once for each matching
    // entry in values, so values {"x", "x"} count a row with key "x" twice.
    for (const auto& row : util::Json::parse(r.out.empty() ? "[]" : r.out))
        for (const std::string& v : values)
            if (row.value(key, "") == v)
                ++n;
    return n;
}

std::vector<pid_t> processes_of(const std::string& path) {
    std::vector<pid_t> pids;
    std::error_code ec;
    // With ec, a /proc that cannot be opened gives an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code link_ec;
        // A link that cannot be read (another user's process without privilege) gives an empty
        // path and the process is skipped.
        if (std::filesystem::read_symlink(e.path() / "exe", link_ec).string() == path)
            pids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return pids;
}

char pattern(std::size_t i) {
    // The letter advances by 7 each byte and shifts by one every 4093 bytes: i = 0 gives 'a', i =
    // 1 gives 'h', and i = 4093 gives (28651 + 1) % 26 = 0, 'a'.
    return static_cast<char>('a' + (i * 7 + i / 4093) % 26);
}

int listen_on(const char* address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // SO_REUSEADDR lets a later run bind the same address while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// thread_ is declared last, so the thread starts only after fd_, size_, stop_ and mutex_ exist.
FileServer::FileServer(int fd, std::size_t size)
    : fd_(fd), size_(size), thread_([this] { run(); }) {}

// shutdown wakes the blocked accept so the loop sees stop_; the join comes before close, so the
// thread never uses a closed descriptor.
FileServer::~FileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
}

std::string FileServer::last_peer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_peer_;
}

void FileServer::run() {
    // One 1 MiB buffer is refilled per chunk with the pattern at each byte's offset in the whole
    // download.
    std::string body(1 << 20, '\0');
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        // A failed accept, including the one shutdown causes, is retried until stop_ is set.
        if (c < 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_peer_ = text;
        }
        char buf[4096];
        std::string head;
        // Reads until a blank line ends the head or the peer closes or fails; the request itself
        // is never looked at.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t r = recv(c, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            head.append(buf, static_cast<std::size_t>(r));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                                  "\r\nContent-Type: application/octet-stream\r\n"
                                  "Connection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a failed header skips
        // the body.
        bool ok = send(c, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
        // For size_ of 2.5 MiB the chunks are 1 MiB, 1 MiB and 0.5 MiB.
        for (std::size_t at = 0; ok && at < size_; at += body.size()) {
            const std::size_t n = std::min(body.size(), size_ - at);
            for (std::size_t i = 0; i < n; ++i)
                body[i] = pattern(at + i);
            std::size_t sent = 0;
            // send may write part of a chunk, so it loops until all n bytes are out or a send
            // fails.
            while (ok && sent < n) {
                const ssize_t w = send(c, body.data() + sent, n - sent, MSG_NOSIGNAL);
                ok = w > 0;
                if (ok)
                    sent += static_cast<std::size_t>(w);
            }
        }
        close(c);
    }
}

}  // namespace accel_lab
