// Capture mode 16: every IPv4 packet the system routes into the virtual
// adapter "vestorilatun" (libwintun.so, loaded from the program's folder) is
// fed to the engine's stack, whose output is written back into the adapter.
// Relay servers and every destination the dispatcher leaves unaccelerated get
// a host route through the physical gateway.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "engine/accmgr.h"
#include "engine/local_network.h"

class WinnetVpn {
public:
    static WinnetVpn& instance();

    // Starts the mode (see winnetvpn.cpp for the steps). 0 when it runs, -1
    // otherwise (one error line naming the failed step). Nothing is undone on
    // failure: stop does that.
    int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
              const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
              const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area);

    // Loads the library, creates or opens the adapter, gives it its address
    // and DNS server and starts the session. 0 or -1.
    int init_vpn();

    // Removes the host routes (and forgets them, so a later start in this
    // process routes its addresses again) and the tunnel routes, ends the input thread,
    // the session and the adapter handle and frees the library. Safe without
    // a start and more than once. No output touches the session once the
    // quit flag is set.
    void stop();

    // Makes sure a host route through the physical gateway exists for addr
    // (network order), except for 8.8.8.8. Returns once the route call for
    // addr has finished, also when another thread made it.
    void on_ip_unacc(std::uint32_t addr);
    static void on_unacc_callback(std::uint32_t addr);

    // The input thread: reads the adapter until the quit event. 0, or the
    // error code of a failed read.
    static std::uint32_t net_if_input_work_thread();
    // The stack's output: one whole packet into the adapter. 0, or the error
    // code of a failed write (a full ring drops the packet silently).
    // Packets are held until flush_output, which the stack calls at the end
    // of each pass (work thread only), and then sent together.
    static std::uint32_t net_if_output(const std::uint8_t* packet, std::uint32_t length);
    static void flush_output();
    // Waits until the server (network order, port host order) accepts or
    // leaves a connect pending, at most about 6000 ms. Always 0.
    static int wait_for_net_ok(std::uint32_t ip, std::uint16_t port);

    // The folder libwintun.so is loaded from (default: the program's own).
    void set_library_folder(const std::string& folder);
    // Addresses a host route was asked for in this process.
    std::set<std::uint32_t> host_routes() const;
    std::uint32_t adapter_index() const { return adapter_index_.load(); }
    // Tests: the physical record host routes go through (start sets it).
    void set_local_record(const LocalNetRecord& local);

private:
    WinnetVpn() = default;

    mutable std::mutex hosts_mutex_;
    std::condition_variable hosts_done_;
    std::set<std::uint32_t> hosts_;
    std::set<std::uint32_t> pending_;  // route call still running
    bool routes_closed_ = false;       // stopped: no host route until the next start
    LocalNetRecord local_;
    std::atomic<std::uint32_t> adapter_index_{0};
    std::string library_folder_;
};

// The text PrintPacket logs for a packet read from the adapter.
std::string describe_packet(const std::uint8_t* packet, std::uint32_t length);
// Logs describe_packet at debug level (one line per packet: at info level it
// would fill the log within seconds under load).
void PrintPacket(const std::uint8_t* packet, std::uint32_t length);

// Plugs WinnetVpn into the acceleration manager as mode 16 and connects the
// manager's dispatcher reset to the dispatcher's generation.
void plug_in_wintun_mode();
