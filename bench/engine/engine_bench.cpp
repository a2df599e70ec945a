// engine_bench: TCP through the whole engine in the lab, MTU 1500:
//   application (client) -> TUN -> stack port -> dispatcher -> relay node
//   (wan) -> destination (wan)
// with the real ove_trin started by the client's engine controller in capture
// mode 16. The same measurements are first made on the lab's direct path
// (client routed to the destination by the kernel alone) as the reference.
//
// Per repetition: iperf3 single-stream upload and download (engine CPU from
// /proc/PID/stat over the run), a byte-checked upload and download, and
// request-response latency back to back and at 1,000 requests/s. Then 1,000
// flows opened one after another, each timed from its connect to its first
// answer (p50/p99 of each hundred), on both paths, with 500 idle processes
// present for the whole run; on the engine, its resident memory with them
// open. Last, engine_udp_bench (its own lab) for the UDP figures. Prints
// every run and, at the end, one table: each figure on the direct path and
// through the engine (median [min-max]), the ratio and the goal.
//
//   engine_bench [--reps N] [--seconds S] [--bytes B] [--flows N] [--idle N]
//                [--udp 0|1] [--syscalls 0|1] [--perf DIR]
//
// --syscalls 1 counts the engine's system calls per thread during each
// iperf3 run (perf stat) and reports them per MB carried: a figure that the
// load of a shared machine does not move.
// --perf DIR records the engine with perf during the first upload and
// download and prints the top symbols, and the scheduler (perf sched, the
// whole machine) during the first back-to-back request-response run.
// Through the engine, the engine's wake-ups per request (its threads'
// context switches) are printed for every request-response run. Needs root
// (namespaces).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/accel_lab.h"
#include "utilities/util/util_path.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kDest = "203.0.113.80";
constexpr std::uint16_t kIperfPort = 5201;
constexpr std::uint16_t kToolPort = 9000;

struct Options {
    int reps = 3;
    int seconds = 5;
    std::uint64_t bytes = 512ull << 20;
    int flows = 1000;
    int idle = 500;
    bool udp = true;
    bool syscalls = false;
    bool tcp = true;
    int burst = 0;  // batches of each burst size; 0: no burst figures
    std::vector<int> burst_sizes{100, 1000};
    int sequence = 1000;
    int holders = 0;  // descriptors held by another program of the user
    std::string perf_dir;
};

// Figures by name, one value per repetition.
using Figures = std::map<std::string, std::vector<double>>;

std::string uptime_load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// utime + stime of a process (or, with a task path, one thread), in seconds.
double cpu_seconds(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) {
    return cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds of each thread of a process, by "name/tid".
std::map<std::string, double> thread_cpu(pid_t pid) {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[name + "/" + task.path().filename().string()] = cpu_seconds(task.path() / "stat");
    }
    return out;
}

// Times each thread of a process was switched in (voluntary and not), by
// thread name (threads of one name summed).
std::map<std::string, double> thread_switches(pid_t pid) {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        double n = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.find("ctxt_switches:") != std::string::npos)
                n += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
        out[name] += n;
    }
    return out;
}

// The threads that used the most CPU between two samples, as text.
std::string busiest_threads(const std::map<std::string, double>& before,
                            const std::map<std::string, double>& after, double wall) {
    std::vector<std::pair<double, std::string>> used;
    for (const auto& [name, cpu] : after) {
        auto it = before.find(name);
        used.push_back({cpu - (it == before.end() ? 0 : it->second), name});
    }
    std::sort(used.rbegin(), used.rend());
    std::string text;
    for (std::size_t i = 0; i < used.size() && i < 4 && used[i].first > 0; ++i) {
        char buf[96];
        std::snprintf(buf, sizeof buf, " %s %.0f%%", used[i].second.c_str(),
                      100 * used[i].first / wall);
        text += buf;
    }
    return text;
}

// A "VmRSS:" style line of /proc/PID/status, in MiB.
double status_mib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
    return 0;
}

// "key=value" words of a tool's output line.
std::map<std::string, std::string> words(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        const auto eq = w.find('=');
        if (eq != std::string::npos)
            out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// Starts `perf record` on the engine in the background.
pid_t start_perf(pid_t engine, const std::string& out, int seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string p = std::to_string(engine);
        const std::string s = std::to_string(seconds);
        execlp("perf", "perf", "record", "-q", "-g", "-p", p.c_str(), "-o", out.c_str(), "--",
               "sleep", s.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Starts `perf stat` counting the engine's system calls per thread in the
// background, written to `out`: from one second on, when the flow's own
// thread exists (threads started later are not counted).
pid_t start_syscall_count(pid_t engine, const std::string& out, int seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        sleep(1);
        const std::string p = std::to_string(engine);
        const std::string s = std::to_string(seconds);
        execlp("perf", "perf", "stat", "-e", "raw_syscalls:sys_enter", "--per-thread", "-x,", "-o",
               out.c_str(), "-p", p.c_str(), "--", "sleep", s.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// System calls by thread name ("comm-tid,count,...") from start_syscall_count.
std::map<std::string, double> syscall_counts(const std::string& path) {
    std::map<std::string, double> by_name;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line[0] == '#')
            continue;
        std::string name = line.substr(0, comma);
        const auto dash = name.rfind('-');
        if (dash != std::string::npos)
            name.resize(dash);
        by_name[name] += std::strtod(line.c_str() + comma + 1, nullptr);
    }
    return by_name;
}

void print_perf(const std::string& data, const char* who, const char* what) {
    std::printf("perf, %s during the %s (top symbols, self time):\n", who, what);
    const std::string cmd =
        "perf report -i '" + data +
        "' --no-children -g none --sort dso,symbol --stdio 2>/dev/null | "
        "grep -E '^ +[0-9]' 2>/dev/null | head -20 | sed -E 's/ +- +- *$//; s/ +$//'";
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0)
        std::printf("  (perf report failed)\n");
}

class Bench {
public:
    Bench(accel_lab::AccelLab& lab, const Options& o) : lab_(lab), o_(o) {}

    // One repetition of every throughput and latency figure; `engine` is 0
    // for the reference path.
    bool run_once(Figures& f, pid_t engine, bool perf) {
        bool ok = true;
        ok = iperf(f, "up", engine, false, perf) && ok;
        ok = iperf(f, "down", engine, true, perf) && ok;
        ok = checked(f, "send", "checked up Gbit/s") && ok;
        ok = checked(f, "recv", "checked down Gbit/s") && ok;
        ok = latency(f, "0", "rr full", engine, perf) && ok;
        ok = latency(f, "1000", "rr 1000/s", engine, false) && ok;
        return ok;
    }

    std::string tool() const { return util::exe_dir() + "/vbench_tcp"; }

private:
    std::uint64_t relayed() {
        std::uint64_t n = 0;
        for (const peers::RelayedFlow& flow : lab_.relay().flows())
            n += flow.bytes_up + flow.bytes_down;
        return n;
    }

    bool iperf(Figures& f, const std::string& dir, pid_t engine, bool reverse, bool perf) {
        std::vector<std::string> argv{"iperf3",
                                      "-c",
                                      kDest,
                                      "-p",
                                      std::to_string(kIperfPort),
                                      "-t",
                                      std::to_string(o_.seconds),
                                      "-J"};
        if (reverse)
            argv.push_back("-R");
        const std::uint64_t relayed0 = relayed();
        const double cpu0 = engine ? cpu_seconds(engine) : 0;
        const auto threads0 = engine ? thread_cpu(engine) : std::map<std::string, double>{};
        const std::string perf_data = o_.perf_dir + "/engine-" + dir + ".perf.data";
        const pid_t perf_pid =
            perf ? start_perf(engine, perf_data, std::max(1, o_.seconds - 1)) : 0;
        // The relay node runs in this process: is it the bottleneck?
        const std::string relay_data = o_.perf_dir + "/relay-" + dir + ".perf.data";
        const pid_t relay_perf_pid =
            perf ? start_perf(getpid(), relay_data, std::max(1, o_.seconds - 1)) : 0;
        const int count_seconds = std::max(1, o_.seconds - 2);
        const char* tmp = std::getenv("TMPDIR");
        const std::string count_path = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") +
                                       "/engine-bench-syscalls-" + std::to_string(getpid());
        const pid_t count_pid =
            o_.syscalls && engine ? start_syscall_count(engine, count_path, count_seconds) : 0;
        const auto t0 = std::chrono::steady_clock::now();
        const vlab::RunResult r = lab_.lab().client().run(argv, (o_.seconds + 30) * 1000);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = engine ? cpu_seconds(engine) - cpu0 : 0;
        const auto threads1 = engine ? thread_cpu(engine) : std::map<std::string, double>{};
        if (perf_pid > 0) {
            waitpid(perf_pid, nullptr, 0);
            print_perf(perf_data, "engine", dir == "up" ? "upload" : "download");
        }
        if (relay_perf_pid > 0) {
            waitpid(relay_perf_pid, nullptr, 0);
            print_perf(relay_data, "relay node (engine_bench)",
                       dir == "up" ? "upload" : "download");
        }
        double bps = 0;
        double bytes = 0;
        try {
            const auto j = nlohmann::json::parse(r.out);
            bps = j.at("end").at("sum_received").at("bits_per_second").get<double>();
            bytes = j.at("end").at("sum_received").at("bytes").get<double>();
        } catch (const std::exception&) {
            std::printf("  iperf3 %s failed (status %d): %s\n", dir.c_str(), r.status,
                        r.err.c_str());
            return false;
        }
        const std::uint64_t through = relayed() - relayed0;
        if (count_pid > 0) {
            // Counted over part of the run: per MB at the run's mean rate.
            waitpid(count_pid, nullptr, 0);
            const double mb = bps / 8 * count_seconds / 1e6;
            double total = 0;
            std::string parts;
            for (const auto& [name, n] : syscall_counts(count_path)) {
                total += n;
                char buf[64];
                std::snprintf(buf, sizeof buf, " %s %.0f", name.c_str(), n / mb);
                parts += buf;
            }
            std::remove(count_path.c_str());
            if (mb > 0) {
                std::printf("  engine system calls per MB %s: %.0f (by thread name:%s)\n",
                            dir.c_str(), total / mb, parts.c_str());
                f["engine syscalls " + dir + " per MB"].push_back(total / mb);
            }
        }
        std::printf("  iperf3 %-4s %.3f Gbit/s", dir.c_str(), bps / 1e9);
        f["iperf " + dir + " Gbit/s"].push_back(bps / 1e9);
        if (engine) {
            // CPU over the whole client run (it includes iperf3's start and end).
            const double ns_per_bit = cpu * 1e9 / (bytes * 8);
            std::printf(
                "  engine cpu %.2f s over %.1f s (%.0f%%), %.3f ns/bit; relay carried %.0f MB", cpu,
                wall, 100 * cpu / wall, ns_per_bit, static_cast<double>(through) / 1e6);
            f["engine cpu " + dir + " ns/bit"].push_back(ns_per_bit);
            f["engine cpu " + dir + " %"].push_back(100 * cpu / wall);
            std::printf("; busiest threads:%s", busiest_threads(threads0, threads1, wall).c_str());
            if (static_cast<double>(through) < bytes) {
                std::printf("  NOT THROUGH THE RELAY\n");
                return false;
            }
        }
        std::printf("\n");
        return true;
    }

    bool checked(Figures& f, const char* mode, const std::string& name) {
        const vlab::RunResult r = lab_.lab().client().run(
            {tool(), mode, kDest, std::to_string(kToolPort), std::to_string(o_.bytes)}, 120000);
        auto w = words(r.out);
        std::printf("  %-18s %s", name.c_str(), r.out.empty() ? r.err.c_str() : r.out.c_str());
        if (r.status != 0 || w["content"] != "checked")
            return false;
        f[name].push_back(std::strtod(w["gbps"].c_str(), nullptr));
        return true;
    }

    // With the engine: its threads' wake-ups per request (a figure the load
    // does not move); with `perf`, also the scheduler's view of the run
    // (every thread's wait from wake-up to running, machine-wide).
    bool latency(Figures& f, const char* rate, const std::string& name, pid_t engine, bool perf) {
        const auto switches0 = engine ? thread_switches(engine) : std::map<std::string, double>{};
        const std::string sched_data = o_.perf_dir + "/engine-rr.sched.data";
        pid_t sched_pid = 0;
        if (perf && engine) {
            sched_pid = fork();
            if (sched_pid == 0) {
                const std::string s = std::to_string(std::max(1, o_.seconds - 1));
                execlp("perf", "perf", "sched", "record", "-q", "-o", sched_data.c_str(), "--",
                       "sleep", s.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        const vlab::RunResult r =
            lab_.lab().client().run({tool(), "rr", kDest, std::to_string(kToolPort),
                                     std::to_string(o_.seconds), rate, "64"},
                                    (o_.seconds + 30) * 1000);
        auto w = words(r.out);
        std::printf("  %-18s %s", name.c_str(), r.out.empty() ? r.err.c_str() : r.out.c_str());
        if (sched_pid > 0) {
            waitpid(sched_pid, nullptr, 0);
            std::printf("perf sched, the machine during the %s (wake-up to run, by task):\n",
                        name.c_str());
            const std::string cmd =
                "perf sched latency -i '" + sched_data + "' --sort switch 2>/dev/null | head -20";
            std::fflush(stdout);
            if (std::system(cmd.c_str()) != 0)
                std::printf("  (perf sched failed)\n");
        }
        if (engine) {
            const double requests = std::strtod(w["requests"].c_str(), nullptr);
            const auto switches1 = thread_switches(engine);
            double total = 0;
            std::string parts;
            for (const auto& [thread, n] : switches1) {
                auto it = switches0.find(thread);
                const double d = n - (it == switches0.end() ? 0 : it->second);
                if (requests <= 0 || d / requests < 0.05)
                    continue;
                total += d;
                char buf[64];
                std::snprintf(buf, sizeof buf, " %s %.2f", thread.c_str(), d / requests);
                parts += buf;
            }
            if (requests > 0)
                std::printf("  engine wake-ups per request: %.2f (by thread name:%s)\n",
                            total / requests, parts.c_str());
        }
        if (r.status != 0 || w["content"] != "checked")
            return false;
        f[name + " p50 us"].push_back(std::strtod(w["p50_us"].c_str(), nullptr));
        f[name + " p99 us"].push_back(std::strtod(w["p99_us"].c_str(), nullptr));
        if (std::string(rate) == "0")
            f[name + " req/s"].push_back(std::strtod(w["rate"].c_str(), nullptr));
        return true;
    }

    accel_lab::AccelLab& lab_;
    const Options& o_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The goals, by figure: a limit on the engine's figure, or on the
// ratio engine/direct.
struct Goal {
    const char* figure;
    bool on_ratio;
    bool at_most;
    double limit;
};

const Goal kGoals[] = {
    {"engine cpu up ns/bit", false, true, 0.6},
    {"engine cpu down ns/bit", false, true, 0.6},
    {"iperf up Gbit/s", true, false, 0.15},
    {"iperf down Gbit/s", true, false, 0.15},
    {"rr full p50 us", false, true, 150},
    {"rr full p99 us", false, true, 500},
    {"engine rss with the flows MiB", false, true, 30},
    {"open p50 over direct ms", false, true, 2},
    {"udp 64 B /s under 1% loss", false, false, 120000},
    {"udp rr 1000/s p50 us", false, true, 200},
    {"burst 100 p99 ms", false, true, 250},
    {"burst 100 longest batch ms", false, true, 500},
    {"burst 100 cpu per flow / sequence", false, true, 2},
};

void summary(const Figures& reference, const Figures& engine) {
    std::printf("\n%-34s %30s %30s %8s %14s\n", "figure", "direct median [min-max]",
                "engine median [min-max]", "ratio", "goal");
    std::vector<std::string> names;
    for (const auto& [k, v] : reference)
        names.push_back(k);
    for (const auto& [k, v] : engine)
        if (reference.find(k) == reference.end())
            names.push_back(k);
    std::sort(names.begin(), names.end());
    auto cell = [](const Figures& f, const std::string& k) {
        char buf[64] = "-";
        auto it = f.find(k);
        if (it != f.end() && !it->second.empty()) {
            const auto [lo, hi] = std::minmax_element(it->second.begin(), it->second.end());
            if (it->second.size() == 1)
                std::snprintf(buf, sizeof buf, "%.3f", it->second[0]);
            else
                std::snprintf(buf, sizeof buf, "%.3f [%.3f-%.3f]", median(it->second), *lo, *hi);
        }
        return std::string(buf);
    };
    for (const std::string& k : names) {
        std::string ratio = "-";
        double ratio_value = 0;
        auto r = reference.find(k);
        auto e = engine.find(k);
        const bool both = r != reference.end() && e != engine.end() && !r->second.empty() &&
                          !e->second.empty() && median(r->second) != 0;
        if (both) {
            char buf[32];
            ratio_value = median(e->second) / median(r->second);
            std::snprintf(buf, sizeof buf, "%.2fx", ratio_value);
            ratio = buf;
        }
        std::string goal;
        for (const Goal& g : kGoals) {
            if (k != g.figure)
                continue;
            const bool have = g.on_ratio ? both : e != engine.end() && !e->second.empty();
            if (!have)
                break;
            const double v = g.on_ratio ? ratio_value : median(e->second);
            const bool met = g.at_most ? v <= g.limit : v >= g.limit;
            char buf[48];
            std::snprintf(buf, sizeof buf, "%s%s%g %s", g.on_ratio ? "x" : "",
                          g.at_most ? "<=" : ">=", g.limit, met ? "met" : "NOT met");
            goal = buf;
        }
        std::printf("%-34s %30s %30s %8s %14s\n", k.c_str(), cell(reference, k).c_str(),
                    cell(engine, k).c_str(), ratio.c_str(), goal.c_str());
    }
}

// Opens `flows` flows one after another with the lab's client program and
// keeps them open; records the p50/p99 open time of each hundred and of all
// (ms), and, with an engine, its resident memory with them open. False when
// not all opened (or, through the engine, not all reached the relay node).
bool hold_flows(accel_lab::AccelLab& lab, const std::string& tool, const Options& o, pid_t engine,
                Figures& f) {
    const double rss0 = engine ? status_mib(engine, "VmRSS") : 0;
    const std::size_t relays0 = lab.relay().flows().size();
    auto holder = lab.lab().client().spawn(
        {tool, "hold", kDest, std::to_string(kToolPort), std::to_string(o.flows)});
    const auto t0 = std::chrono::steady_clock::now();
    bool held = false;
    std::string line;
    const std::string done = "held " + std::to_string(o.flows) + " ";
    while (!held && holder->read_line(line, 400000)) {
        auto w = words(line);
        if (line.rfind("opened ", 0) == 0) {
            const int upto = std::atoi(line.c_str() + 7);
            char name[64];
            std::snprintf(name, sizeof name, "open %04d-%04d ", (upto - 1) / 100 * 100 + 1, upto);
            f[std::string(name) + "p50 ms"].push_back(std::strtod(w["p50_us"].c_str(), nullptr) /
                                                      1000);
            f[std::string(name) + "p99 ms"].push_back(std::strtod(w["p99_us"].c_str(), nullptr) /
                                                      1000);
        }
        held = line.rfind(done, 0) == 0;
        if (held) {
            f["open all p50 ms"].push_back(std::strtod(w["p50_us"].c_str(), nullptr) / 1000);
            f["open all p99 ms"].push_back(std::strtod(w["p99_us"].c_str(), nullptr) / 1000);
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(500ms);
    const std::size_t relayed = lab.relay().flows().size() - relays0;
    std::printf("  %d flows opened one after another: %s after %.1f s", o.flows,
                held ? "held" : "NOT ALL OPENED", took);
    bool ok = held;
    if (engine) {
        const double rss = status_mib(engine, "VmRSS");
        const double hwm = status_mib(engine, "VmHWM");
        std::printf(
            "; relay node sessions %zu; engine VmRSS %.1f MiB (%.1f before), VmHWM %.1f MiB",
            relayed, rss, rss0, hwm);
        f["engine rss with the flows MiB"].push_back(rss);
        ok = ok && relayed >= static_cast<std::size_t>(o.flows);
    }
    std::printf("\n");
    if (!held) {
        const vlab::RunResult end = holder->stop(5000);
        std::printf("the holder's last line: %s\nits errors: %s\n", line.c_str(), end.err.c_str());
        // Another lab run of the same build ends every engine of that path
        // at its start: two runs at once look like a stall.
        if (engine && kill(engine, 0) != 0)
            std::printf("the engine (pid %d) is gone: was another lab run of this build started?\n",
                        static_cast<int>(engine));
        if (engine) {
            const std::string tail =
                "tail -n 30 '" + lab.home() + "/data/ves_tor_ila/log/ove_trin.log'";
            std::printf("the engine's last log lines:\n");
            std::fflush(stdout);
            (void)!std::system(tail.c_str());
        }
    }
    holder->stop(5000);
    std::this_thread::sleep_for(1s);
    return ok;
}

// The number of entries of /proc/PID/DIR (task, fd).
std::size_t entries(pid_t pid, const char* dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Where a burst may lose connections in the client namespace: the listen
// queues' overflows and drops (TcpExt of /proc/net/netstat), SYNs retransmitted,
// and the packets the links dropped on sending (the adapter's queue).
std::map<std::string, double> drop_counters(accel_lab::AccelLab& lab) {
    std::map<std::string, double> out;
    auto read_table = [&](const vlab::Namespace& ns, const char* file, const char* table,
                          const std::vector<std::string>& keys, const std::string& prefix) {
        const vlab::RunResult text = ns.run({"cat", file});
        std::istringstream in(text.out);
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (names.rfind(table, 0) != 0)
                continue;
            std::istringstream n(names), v(values);
            std::string key, value;
            while (n >> key && v >> value)
                if (std::find(keys.begin(), keys.end(), key) != keys.end())
                    out[prefix + key] = std::strtod(value.c_str(), nullptr);
        }
    };
    read_table(lab.lab().client(), "/proc/net/netstat",
               "TcpExt:", {"ListenOverflows", "ListenDrops", "TCPSynRetrans"}, "");
    read_table(lab.lab().client(), "/proc/net/snmp", "Udp:", {"RcvbufErrors"}, "udp ");
    read_table(lab.lab().wan(), "/proc/net/netstat", "TcpExt:", {"ListenOverflows"}, "wan ");
    const vlab::RunResult links = lab.lab().client().run({"ip", "-s", "-j", "link"});
    try {
        for (const auto& link : nlohmann::json::parse(links.out))
            out["link tx dropped"] += link.at("stats64").at("tx").at("dropped").get<double>();
    } catch (const std::exception&) {
    }
    return out;
}

std::string counter_change(const std::map<std::string, double>& before,
                           const std::map<std::string, double>& after) {
    std::string text;
    for (const auto& [k, v] : after) {
        auto it = before.find(k);
        char buf[64];
        std::snprintf(buf, sizeof buf, " %s +%.0f", k.c_str(),
                      v - (it == before.end() ? 0 : it->second));
        text += buf;
    }
    return text;
}

// Short connections (connect, 2 bytes, a 1-byte answer, close): o.burst
// batches of each size at once, then o.sequence one after another, timed by
// the client program; through the engine also its CPU per flow, whether
// every connection reached the relay node, and its threads and descriptors
// once the connections ended.
bool short_connections(accel_lab::AccelLab& lab, const std::string& tool, const Options& o,
                       pid_t engine, Figures& f) {
    bool ok = true;
    // The engine's CPU while idle (its timers), taken off each run's CPU by
    // the run's length.
    double idle_rate = 0;
    if (engine) {
        const double c0 = cpu_seconds(engine);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        idle_rate = (cpu_seconds(engine) - c0) /
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  engine idle: %.2f ms of CPU per second\n", idle_rate * 1000);
    }
    auto one = [&](const std::string& mode, int n, const std::string& name) {
        const std::size_t relays0 = lab.relay().flows().size();
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = engine ? cpu_seconds(engine) : 0;
        const auto counters0 = drop_counters(lab);
        const vlab::RunResult r = lab.lab().client().run(
            {tool, mode, kDest, std::to_string(kToolPort), std::to_string(n)}, 300000);
        const double raw_cpu = engine ? cpu_seconds(engine) - cpu0 : 0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = std::max(0.0, raw_cpu - idle_rate * wall);
        auto w = words(r.out);
        const int good = std::atoi(w["ok"].c_str());
        const double p50 = std::strtod(w["p50_us"].c_str(), nullptr) / 1000;
        const double p99 = std::strtod(w["p99_us"].c_str(), nullptr) / 1000;
        const double longest = std::strtod(w["max_us"].c_str(), nullptr) / 1000;
        const double batch = std::strtod(w["batch_us"].c_str(), nullptr) / 1000;
        std::printf(
            "  %s of %d: %d answered, p50 %.2f ms, p99 %.2f ms, longest %.2f ms, all %.1f ms",
            mode.c_str(), n, good, p50, p99, longest, batch);
        f[name + " p50 ms"].push_back(p50);
        f[name + " p99 ms"].push_back(p99);
        if (mode == "burst")
            f[name + " batch ms"].push_back(batch);
        bool fine = r.status == 0 && good == n;
        if (engine) {
            // The relay node records a session when the engine's flow reaches it.
            std::size_t relayed = 0;
            for (int i = 0; i < 50; ++i) {
                relayed = lab.relay().flows().size() - relays0;
                if (relayed >= static_cast<std::size_t>(n))
                    break;
                std::this_thread::sleep_for(100ms);
            }
            std::printf("; relayed %zu; engine cpu %.2f ms per flow (%.2f with its idle)", relayed,
                        cpu * 1000 / n, raw_cpu * 1000 / n);
            f[name + " engine cpu per flow ms"].push_back(cpu * 1000 / n);
            fine = fine && relayed >= static_cast<std::size_t>(n);
        }
        std::printf("%s\n    client namespace:%s\n", fine ? "" : "  FAILED",
                    counter_change(counters0, drop_counters(lab)).c_str());
        if (!fine)
            std::printf("  its output: %s %s\n", r.out.c_str(), r.err.c_str());
        ok = ok && fine;
    };
    for (int size : o.burst_sizes) {
        const std::string name = "burst " + std::to_string(size);
        for (int b = 0; b < o.burst; ++b)
            one("burst", size, name);
        auto& batches = f[name + " batch ms"];
        if (!batches.empty())
            f[name + " longest batch ms"].push_back(
                *std::max_element(batches.begin(), batches.end()));
    }
    if (o.sequence > 0)
        one("seq", o.sequence, "sequence " + std::to_string(o.sequence));
    if (engine) {
        const auto& seq = f["sequence " + std::to_string(o.sequence) + " engine cpu per flow ms"];
        const auto& b100 = f["burst 100 engine cpu per flow ms"];
        if (!seq.empty() && !b100.empty() && seq[0] > 0)
            f["burst 100 cpu per flow / sequence"].push_back(median(b100) / seq[0]);
        // Flows whose both ends have ended keep nothing.
        std::this_thread::sleep_for(2s);
        std::printf("  engine after the short connections ended: %zu threads, %zu descriptors\n",
                    entries(engine, "task"), entries(engine, "fd"));
        f["engine threads after"].push_back(static_cast<double>(entries(engine, "task")));
        f["engine descriptors after"].push_back(static_cast<double>(entries(engine, "fd")));
    }
    return ok;
}

// Idle processes present during the whole run (the owner lookup of a new
// flow must not cost by their number): `sleep` children, ended at the end.
class IdleProcesses {
public:
    explicit IdleProcesses(int n) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = 0;
            char sleep_name[] = "sleep";
            char seconds[] = "86400";
            char* argv[] = {sleep_name, seconds, nullptr};
            if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0)
                pids_.push_back(pid);
        }
    }
    ~IdleProcesses() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Runs engine_udp_bench (its own lab and engine) and takes its table rows
// ("row<TAB>figure<TAB>direct<TAB>engine"); its other lines are shown.
bool udp_figures(const Options& o, Figures& reference, Figures& engine) {
    const std::string cmd =
        util::exe_dir() + "/engine_udp_bench --runs " + std::to_string(o.reps) + " 2>&1";
    std::fflush(stdout);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[1024];
    int rows = 0;
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (line.rfind("row\t", 0) == 0) {
            std::vector<std::string> cells;
            std::istringstream in(line.substr(4));
            std::string c;
            while (std::getline(in, c, '\t'))
                cells.push_back(c);
            if (cells.size() == 3) {
                reference[cells[0]].push_back(std::strtod(cells[1].c_str(), nullptr));
                engine[cells[0]].push_back(std::strtod(cells[2].c_str(), nullptr));
                ++rows;
            }
            continue;
        }
        std::printf("  udp: %s", line.c_str());
    }
    return pclose(p) == 0 && rows > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--reps")
            o.reps = std::atoi(argv[i + 1]);
        else if (key == "--seconds")
            o.seconds = std::atoi(argv[i + 1]);
        else if (key == "--bytes")
            o.bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (key == "--flows")
            o.flows = std::atoi(argv[i + 1]);
        else if (key == "--idle")
            o.idle = std::atoi(argv[i + 1]);
        else if (key == "--syscalls")
            o.syscalls = std::atoi(argv[i + 1]) != 0;
        else if (key == "--udp")
            o.udp = std::atoi(argv[i + 1]) != 0;
        else if (key == "--perf")
            o.perf_dir = argv[i + 1];
        else if (key == "--tcp")
            o.tcp = std::atoi(argv[i + 1]) != 0;
        else if (key == "--burst")
            o.burst = std::atoi(argv[i + 1]);
        else if (key == "--burst-sizes") {
            o.burst_sizes.clear();
            std::istringstream in(argv[i + 1]);
            std::string n;
            while (std::getline(in, n, ','))
                o.burst_sizes.push_back(std::atoi(n.c_str()));
        } else if (key == "--sequence")
            o.sequence = std::atoi(argv[i + 1]);
        else if (key == "--holders")
            o.holders = std::atoi(argv[i + 1]);
    }

    std::string why;
    bool no_lab = false;
    accel_lab::Setup setup;
    setup.wan_hosts = {kDest};
    auto lab = accel_lab::AccelLab::create(setup, &why, &no_lab);
    if (!lab) {
        std::printf("engine_bench: %s%s\n", why.c_str(), no_lab ? " (run it as root)" : "");
        return no_lab ? 2 : 1;
    }
    Bench bench(*lab, o);
    auto iperf_server =
        lab->lab().wan().spawn({"iperf3", "-s", "-B", kDest, "-p", std::to_string(kIperfPort)});
    auto tool_server =
        lab->lab().wan().spawn({bench.tool(), "serve", kDest, std::to_string(kToolPort)});
    std::string line;
    // iperf3 buffers its output into a pipe: given a moment, it must still run.
    std::this_thread::sleep_for(500ms);
    if (!tool_server->read_line(line, 5000) || line != "serving" || iperf_server->wait(0)) {
        std::printf("engine_bench: the destination's servers did not start\n");
        return 1;
    }
    std::printf("lab: client %s, relay node %s:%u, destination %s (iperf3 :%u, vbench_tcp :%u)\n",
                vlab::kClientAddr, accel_lab::kRelay, accel_lab::kRelayPort, kDest, kIperfPort,
                kToolPort);

    bool ok = true;
    Figures reference;
    Figures engine;
    const IdleProcesses idle(o.idle);
    std::printf("idle processes present: %zu\n", idle.size());
    // Another program of the same user holding many descriptors, started
    // before the connecting programs (so before them in /proc).
    std::unique_ptr<vlab::Process> holder;
    if (o.holders > 0) {
        holder = lab->lab().client().spawn({bench.tool(), "fds", std::to_string(o.holders)});
        if (!holder->read_line(line, 10000) || line.rfind("holding ", 0) != 0) {
            std::printf("engine_bench: the descriptor holder did not start\n");
            return 1;
        }
        std::printf("a program of the same user holds %s descriptors\n", line.c_str() + 8);
    }
    // The reference first: the engine's adapter and routes are not there yet.
    if (o.burst > 0 || o.sequence > 0) {
        std::printf("short connections, direct (load %s)\n", uptime_load().c_str());
        ok = short_connections(*lab, bench.tool(), o, 0, reference) && ok;
    }
    for (int rep = 1; o.tcp && rep <= o.reps; ++rep) {
        std::printf("reference %d/%d (load %s)\n", rep, o.reps, uptime_load().c_str());
        ok = bench.run_once(reference, 0, false) && ok;
    }
    if (o.tcp && o.flows > 0)
        ok = hold_flows(*lab, bench.tool(), o, 0, reference) && ok;

    if (!lab->start_engine(&why) || !lab->start_acc({accel_lab::tcp_rule("iperf3", kIperfPort),
                                                     accel_lab::tcp_rule("vbench_tcp", kToolPort)},
                                                    &why)) {
        std::printf("engine_bench: %s\n", why.c_str());
        return 1;
    }
    const pid_t pid = lab->engine_pid();
    std::printf("engine: pid %d accelerating in mode 16 (rss %.1f MiB)\n", static_cast<int>(pid),
                status_mib(pid, "VmRSS"));

    if (o.burst > 0 || o.sequence > 0) {
        std::printf("short connections, through the engine (load %s)\n", uptime_load().c_str());
        ok = short_connections(*lab, bench.tool(), o, pid, engine) && ok;
    }
    for (int rep = 1; o.tcp && rep <= o.reps; ++rep) {
        std::printf("engine %d/%d (load %s)\n", rep, o.reps, uptime_load().c_str());
        ok = bench.run_once(engine, pid, rep == 1 && !o.perf_dir.empty()) && ok;
    }
    // Flow set-up and memory with many open flows, after the throughput runs.
    if (o.tcp && o.flows > 0)
        ok = hold_flows(*lab, bench.tool(), o, pid, engine) && ok;
    if (!engine["open all p50 ms"].empty() && !reference["open all p50 ms"].empty())
        engine["open p50 over direct ms"].push_back(engine["open all p50 ms"][0] -
                                                    reference["open all p50 ms"][0]);

    std::printf("engine after the runs: VmRSS %.1f MiB, VmHWM %.1f MiB\n", status_mib(pid, "VmRSS"),
                status_mib(pid, "VmHWM"));
    const bool stopped = lab->stop_acc();
    if (o.udp) {
        std::printf("UDP through the engine (engine_udp_bench, load %s)\n", uptime_load().c_str());
        if (!udp_figures(o, reference, engine)) {
            std::printf("engine_udp_bench failed\n");
            ok = false;
        }
    }
    summary(reference, engine);
    std::printf("engine_bench: %s%s (load %s)\n", ok ? "all runs completed" : "SOME RUNS FAILED",
                stopped ? "" : "; the engine did not end at stop_acc", uptime_load().c_str());
    return ok && stopped ? 0 : 1;
}
