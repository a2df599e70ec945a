// ping_bench: one probing of 200 probes in the network lab.
//
// The lab's "wan" runs one relay_node process listening on 100 server
// addresses; the probing runs in "client". Every iteration is one whole
// probing of ten cycles; its counters give
//   wall_ms  the probing's wall time (the deadline of ten cycles is 1600 ms)
//   cpu_ms   CPU time of this process (probing thread and sender thread; the
//            relay node is another process), user + system, from getrusage
//   answered the share of expected replies that were counted
// Cases: the client's form (100 nodes x "common" + "global"), the engine's
// form (100 nodes x 2 lines, "global"), and the engine's form with 5 silent
// servers more, which holds the probing to its deadline.
// Needs root (network namespaces); run with --benchmark_counters_tabular=true.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/vlab.h"
#include "utilities/acc/server_ping.h"
#include "utilities/acc/serverfile.h"

namespace {

constexpr int kNodes = 100;
constexpr int kSilent = 5;
constexpr int kPort = 7200;

std::unique_ptr<vlab::Lab> g_lab;
std::unique_ptr<vlab::Process> g_relay;

std::string node_address(int i) {
    return "203.0.113." + std::to_string(101 + i);
}

std::string silent_address(int i) {
    return "192.0.2." + std::to_string(201 + i);
}

std::vector<model::ServerInfo> nodes(int count, std::string (*address)(int)) {
    std::vector<model::ServerInfo> list;
    for (int i = 0; i < count; ++i) {
        model::ServerInfo s;
        s.ip = address(i);
        s.port = kPort;
        s.name = "node " + std::to_string(i);
        list.push_back(s);
    }
    return list;
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void run(benchmark::State& state, std::vector<acc::ping_entry> list, bool client_form) {
    double wall = 0;
    double cpu = 0;
    long counted = 0;
    long expected = 0;
    for (auto _ : state) {
        std::vector<acc::ping_entry> probes = list;
        acc::map_ret_best_line_server best;
        const double cpu_before = cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        int result = g_lab->client().in([&] {
            return client_form ? acc::server_ping::ServerPing(probes, best)
                               : acc::server_ping::ServerPing(probes, 0, &best, 10);
        });
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
        cpu += cpu_ms() - cpu_before;
        benchmark::DoNotOptimize(result);
        for (const auto& e : probes)
            counted += e.received;
        expected += static_cast<long>(probes.size()) * 10;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["probes"] = static_cast<double>(list.size());
    state.counters["wall_ms"] = wall / n;
    state.counters["cpu_ms"] = cpu / n;
    state.counters["answered"] = expected ? static_cast<double>(counted) / expected : 0;
}

void BM_ClientForm200(benchmark::State& state) {
    std::vector<acc::ping_entry> list;
    acc::ServerFile::get_ping_info({}, {1}, nodes(kNodes, node_address), list);
    run(state, list, true);
}

void BM_EngineForm200(benchmark::State& state) {
    std::vector<acc::ping_entry> list;
    acc::ServerFile::get_ping_info(nodes(kNodes, node_address), {}, {1, 2}, list, nullptr, nullptr);
    run(state, list, false);
}

void BM_EngineForm200WithSilentServers(benchmark::State& state) {
    std::vector<model::ServerInfo> all = nodes(kNodes, node_address);
    for (const auto& s : nodes(kSilent, silent_address))
        all.push_back(s);
    std::vector<acc::ping_entry> list;
    acc::ServerFile::get_ping_info(all, {}, {1, 2}, list, nullptr, nullptr);
    run(state, list, false);
}

BENCHMARK(BM_ClientForm200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineForm200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineForm200WithSilentServers)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

bool set_up_lab() {
    std::string why;
    g_lab = vlab::Lab::create(&why);
    if (!g_lab) {
        std::fprintf(stderr, "ping_bench: the network lab cannot be built: %s\n", why.c_str());
        return false;
    }
    std::vector<std::string> argv{RELAY_NODE_PROGRAM};
    for (int i = 0; i < kNodes; ++i) {
        if (!g_lab->add_wan_host(node_address(i), &why)) {
            std::fprintf(stderr, "ping_bench: %s\n", why.c_str());
            return false;
        }
        argv.push_back("--listen");
        argv.push_back(node_address(i) + ":" + std::to_string(kPort));
    }
    for (int i = 0; i < kSilent; ++i)
        g_lab->add_wan_host(silent_address(i));
    g_relay = g_lab->wan().spawn(argv);
    std::string line;
    if (!g_relay || !g_relay->read_line(line, 5000) || line != "ready") {
        std::fprintf(stderr, "ping_bench: relay_node did not start\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!set_up_lab())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vlab::RunResult relay = g_relay->stop();
    std::printf("relay_node: %s", relay.out.c_str());
    g_relay.reset();
    g_lab.reset();
    return 0;
}
