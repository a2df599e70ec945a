// Capture mode 8: all IPv4 traffic through the TAP adapter (a persistent TUN
// link tagged as ours, installed by the devcon tool beside the engine) and
// the engine's user-space stack.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "engine/accmgr.h"
#include "engine/local_network.h"

class VpnAcc {
public:
    static VpnAcc& instance();

    // Sets the mode up: adapter (one, installed when needed), stack,
    // dispatcher, input thread, tunnel routes. A failed adapter set-up is
    // followed by a reset of the adapter, 3000 ms and one more try. 0 or -1.
    int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
              const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
              const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area);
    // Brings the adapters to exactly one, configures it and opens its device
    // in TUN mode with the media connected. 0 or -1.
    int init_vpn();
    // Removes the adapter's routes and every tagged adapter, installs one. 0.
    int reset_vpn();

    // Makes sure a host route through the physical gateway exists for the
    // address (network order), never for 8.8.8.8. Returns once the route call
    // for the address has finished, also when another thread made it; does
    // nothing between a stop and the next start.
    void on_ip_unacc(std::uint32_t addr);
    static void on_unacc_callback(std::uint32_t addr);
    // Probes the server (up to 6000 ms, every 500 ms) until a connect starts.
    int wait_for_net_ok(std::uint32_t ip, std::uint16_t port);

    // Reads the device until it fails; every packet goes to the stack.
    int net_if_input_work_thread(int fd);
    // Writes one packet to the device (the stack thread only). Always 0.
    int net_if_output(const std::uint8_t* packet, std::uint32_t length);

    // The installer runs: true when devcon ran and exited with 0.
    bool bInstallNetCard();
    bool bRemoveNetCard();

    // Tests: the installer's folder (empty: tap/driver_x64/ or driver_x32/
    // under the program's folder).
    static void set_driver_folder(const std::string& folder);

    // What the manager's stop removes: the host routes (forgotten, so the
    // next start in this process routes their addresses again) and the
    // adapter's routes. No host route is made after it until the next start.
    void remove_routes();

    // The opened device (-1 when none), the adapter's index and name.
    int device() const;
    std::uint32_t adapter_index() const;
    std::string connection_name() const;

private:
    VpnAcc() = default;
    bool open_device(const char* spec);

    mutable std::mutex mutex_;  // host-route set, local record
    std::condition_variable hosts_done_;
    std::set<std::uint32_t> hosts_;
    std::set<std::uint32_t> pending_;  // route call still running
    bool routes_closed_ = false;       // stopped: no host route until the next start
    LocalNetRecord local_;
    std::uint32_t if_index_ = 0;
    std::string connection_name_;

    mutable std::mutex device_mutex_;  // the descriptor against its replacement
    int device_ = -1;
    std::string device_path_;
    bool reader_wanted_ = false;  // a newly opened device needs its input thread
};

// Mode 8 as the acceleration manager plugs it in.
CaptureMode* vpn_acc_capture_mode();

// The folder of the device installer under the program's folder.
std::string tap_driver_folder(const std::string& exe_folder);
