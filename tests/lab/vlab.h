// The network lab: two network namespaces of our own, "client" and "wan",
// joined by one veth link, for every test that touches the network.
//
//   client  vc0 198.51.100.2/24, default route via 198.51.100.1
//   wan     vw0 198.51.100.1/24 (the client's gateway); further host
//           addresses (/32 on lo) for relay servers and destinations
//
// Both namespaces are anonymous and held only by descriptors of this process,
// so the kernel removes them (and the veth with them) when the Lab is
// destroyed or the process dies, however it dies: there is nothing to sweep and
// no other namespace of the machine is ever named or touched. Programs started
// inside get SIGKILL when the thread that started them ends.
//
// Neither namespace has a path to the host's network: the veth pair is made
// inside "client" with its peer end created directly in "wan", "wan" has no
// default route and forwards nothing.
//
// Use (GoogleTest): derive the fixture from vlab::LabTest (lab_fixture.h),
// which builds a fresh lab per test or skips with the reason (fails under
// CI=true). Then:
//   lab().add_wan_host("203.0.113.10");                 // a server address in wan
//   int fd = lab().wan().in([] { return make_server(); });  // our code, in wan
//   auto r = lab().client().run({"ping", "-c", "1", "203.0.113.10"});
//   auto p = lab().wan().spawn({"relay_node", "--listen", "203.0.113.10:7000"});
// New kinds of hosts (DNS, HTTPS, echo servers ...) are added here, to this
// one harness.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlab {

// Documentation-range addresses of the lab.
inline constexpr const char* kClientAddr = "198.51.100.2";
inline constexpr const char* kGatewayAddr = "198.51.100.1";
inline constexpr const char* kClientLink = "vc0";
inline constexpr const char* kWanLink = "vw0";

// IPv4 text to network-order address (0 when the text is not an address).
std::uint32_t ipv4(const std::string& text);

// Outcome of a program run to its end.
struct RunResult {
    int status = -1;  // exit code; 128 + signal when killed; -1 when it could not start
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

// A program running in the background inside a namespace. The destructor
// kills it (SIGKILL) when it still runs.
class Process {
public:
    Process(pid_t pid, int out_fd, int err_fd);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to timeout_ms for a whole line on standard output; true with
    // the line (without its end) in `line`, false on time-out or end of output.
    bool read_line(std::string& line, int timeout_ms);
    // Waits up to timeout_ms for the program to end; true when it has.
    bool wait(int timeout_ms);
    // Sends SIGTERM when it still runs, waits up to timeout_ms (then SIGKILL)
    // and gives the program's status and the output not yet read.
    RunResult stop(int timeout_ms = 2000);

private:
    // Reads what the pipes hold, waiting up to timeout_ms; false once both ended.
    bool pump(int timeout_ms);
    bool reap(bool block);  // true once the program's status is known
    pid_t pid_;
    int out_fd_;
    int err_fd_;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    int status_ = -1;
};

// One anonymous network namespace, held by a descriptor.
class Namespace {
public:
    explicit Namespace(std::string name);  // makes the namespace; check ok()
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // A path that names this namespace for other programs ("ip ... netns PATH").
    std::string path() const;

    // Runs fn on a thread of this process that has entered the namespace and
    // gives its result (exceptions pass through). Sockets made by fn stay in
    // the namespace whichever thread uses them later.
    template <class F>
    auto in(F&& fn) const -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        std::thread worker([this, &task] {
            enter();
            task();
        });
        worker.join();
        return result.get();
    }

    // Runs a program (argv[0] looked up in PATH) inside the namespace, with
    // its own mount namespace in which /sys shows this namespace's links (as
    // "ip netns exec" does), and collects its output. Killed after timeout_ms.
    RunResult run(const std::vector<std::string>& argv, int timeout_ms = 10000) const;
    // Starts a program the same way and leaves it running.
    std::unique_ptr<Process> spawn(const std::vector<std::string>& argv) const;
    // run() that reports a failure (status != 0) as false with the output in *why.
    bool ip(const std::vector<std::string>& args, std::string* why = nullptr) const;

private:
    void enter() const;  // moves the calling thread into the namespace (aborts on failure)
    std::string name_;
    int fd_ = -1;
};

// The two namespaces, set up and linked.
class Lab {
public:
    // Builds the lab; nullptr with the reason in *why when namespaces cannot
    // be made here (no privilege, no veth, no "ip").
    static std::unique_ptr<Lab> create(std::string* why);

    Namespace& client() { return *client_; }
    Namespace& wan() { return *wan_; }

    // Gives "wan" one more host address (IPv4 text, /32), reachable from
    // "client" through its default route. True when added (or already there).
    bool add_wan_host(const std::string& address, std::string* why = nullptr);

private:
    Lab() = default;
    std::unique_ptr<Namespace> client_;
    std::unique_ptr<Namespace> wan_;
};

// True when the environment says we run under CI (CI=true), where a lab that
// cannot be built is a failure rather than a skip.
bool under_ci();

// Empty when a process started in a namespace of the lab gets a /sys of its
// network namespace; otherwise why not: neither "/" nor "/sys" is a mount
// point of its own here (as in a chroot without a bound /sys).
std::string own_sys_unavailable();

}  // namespace vlab
