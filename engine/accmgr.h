// The acceleration manager: turns one "start_acc" message into a running
// acceleration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utilities/acc/ping_entry.h"

#include "engine/local_network.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/process_acc_rule.h"
#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/server_file.h"

// The capture modes of the acceleration-mode set.
constexpr std::int32_t kModeLsp = 4;
constexpr std::int32_t kModeTap = 8;
constexpr std::int32_t kModeWintun = 16;

// One capture mode as the manager starts and takes it down. The modes plug
// themselves in with AccMgr::set_capture_mode.
class CaptureMode {
public:
    virtual ~CaptureMode() = default;
    // Starts the mode with what the start built; fills `local` with the
    // physical adapter it chose. 0, or -1 (logged by the mode).
    virtual int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                      const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                      const acc::map_ret_best_line_server& best,
                      const model::AreaGameInfo& area) = 0;
    // Removes what the mode set up on the machine (routes, adapter session).
    // Safe without a start and more than once.
    virtual void stop() = 0;
};

// What the report thread works on.
struct PingWorkContext {
    std::uint32_t bind_ip = 0;  // network order; the UDP probes leave from it
    acc::ping_entry icmp;       // aimed at the physical gateway; not used when its ip is 0
    acc::ping_entry entry;      // "common" probe of the line's best server
    acc::ping_entry line;       // "global" probe of the same server, with the area's line
    std::string node_name;
    std::int32_t mode = 0;
};

// One line-quality report, as "acc_ping_info" carries it.
struct AccPingReport {
    std::uint16_t line = 0;
    std::int32_t delay = 0;
    std::int32_t lost_persent = 0;
    std::vector<std::int32_t> vec_delay;
    std::int32_t entry_delay = 0;
    std::int32_t gay_way_delay = 0;
    std::string node_name;
    std::int32_t mode = 0;
};

// Adds the report's line probe delay to the history (at most 50, oldest
// first): an answered probe first fills it up to 50.
void update_delay_history(std::vector<std::int32_t>& history, std::int32_t line_delay);

class AccMgr {
public:
    // The process-wide object, created on first use.
    static AccMgr& instance();

    // Starts the acceleration of the game's area named game_area with the
    // mode set select_mode (0: the engine chooses). 0 when a capture mode runs
    // and the line reports were started, -1 otherwise (logged). The area's
    // line is looked up before any mode starts; a failure after a mode
    // started takes that mode down again.
    int start(std::int32_t select_mode, model::GameInfo& game_info,
              std::vector<model::ProcessGroup>& global_process,
              model::ServerInfo& select_acc_server, model::ServerInfo& select_down_load_server,
              model::ServerFileInfo& server_file_info, const std::string& game_area);

    // Builds one configuration per process listed for the area (from the
    // global groups the area names, the resolver group, the game's groups
    // the area names and the area's own entries, a later source replacing an
    // earlier one of the same name) into `configs`, and the configuration of
    // every other process (entries named "other", or built in) into
    // `default_config`, which the caller constructs.
    void get_acc_info(ProcessAccConfigTable& configs, ProcessAccConfig& default_config,
                      const model::GameInfo& game, const model::AreaGameInfo& area,
                      const std::vector<model::ProcessGroup>& global_process);

    // Builds entry P of `area` into `config`: scalars set, lists appended.
    void get_acc_info(ProcessAccConfig& config, const model::ProcessAccInfo& entry,
                      const model::AreaGameInfo& area, const std::string& process_name);

    // Appends a record for every usable physical adapter to the list of its
    // type (logged); a failed listing is logged and leaves both lists.
    void get_physical_ip(std::vector<LocalNetRecord>& ethernet, std::vector<LocalNetRecord>& wifi);

    // Chooses the adapter for the engine's own traffic toward the server
    // (address network order, port host order), wired before wireless, each
    // checked by the connect probe; switches IPv6 off on the physical
    // adapters first. 0 with `record` filled, or -1.
    int get_local_ip(std::uint32_t server_ip, std::uint16_t server_port, LocalNetRecord& record);

    // The connect probe: the local address (network order) a TCP connection
    // to the server gets when started from local_ip (0: any), or 0 when the
    // probe fails (logged). A refused or pending connection still gives it.
    std::uint32_t get_local_ip(std::uint32_t server_ip, std::uint16_t server_port,
                               std::uint32_t local_ip);

    // The choice of get_local_ip over given lists (its steps 3 and 4).
    int choose_local_ip(const std::vector<LocalNetRecord>& ethernet,
                        const std::vector<LocalNetRecord>& wifi, std::uint32_t server_ip,
                        std::uint16_t server_port, LocalNetRecord& record);

    // Switches IPv6 off on every adapter of the two lists (recorded in the
    // IPv6 journal, so it is switched back on later).
    void stop_ipv6(const std::vector<LocalNetRecord>& ethernet,
                   const std::vector<LocalNetRecord>& wifi);

    // Plugs a capture mode in (kModeLsp, kModeTap or kModeWintun); nullptr
    // takes it out. A mode that is not plugged in fails to start.
    void set_capture_mode(std::int32_t mode, CaptureMode* capture);

    // The mode choice: the engine's choice (select_mode 0) among the area's
    // modes in the order 16, 8, 4, taking each failed attempt down, or the
    // user's selection without fallback. The running mode, or 0 for none.
    std::int32_t choose_mode(std::int32_t select_mode, LocalNetRecord& local,
                             const ProcessAccConfigTable& configs,
                             const ProcessAccConfig& default_config,
                             const std::set<std::uint16_t>& lines,
                             const acc::map_ret_best_line_server& best,
                             const model::AreaGameInfo& area);

    // Start one mode; on success set `mode` and give 0, else -1.
    int start_lsp_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                       const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                       const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area,
                       std::int32_t& mode);
    int start_vpn_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                       const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                       const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area,
                       std::int32_t& mode);
    int start_wintun_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                          const ProcessAccConfig& default_config,
                          const std::set<std::uint16_t>& lines,
                          const acc::map_ret_best_line_server& best,
                          const model::AreaGameInfo& area, std::int32_t& mode);

    // Called when none of the modes of the engine's own choice started, so
    // the dispatcher ends the threads the failed attempts left.
    void set_dispatcher_reset(std::function<void()> reset);

    // Where the reports go; by default "acc_ping_info" on the channel.
    void set_report_sink(std::function<void(const AccPingReport&)> sink);

    // The report thread's context for a started mode: the line probes aimed
    // at the best server of the area's line, the ICMP probe at the physical
    // gateway.
    static PingWorkContext make_ping_context(const LocalNetRecord& local,
                                             const acc::ping_entry& best, std::uint16_t line,
                                             std::int32_t mode);

    // The report thread: every 1000 ms a probe of the line, then a report.
    // Runs until the process ends (or end_reports).
    void ping_work_thread(PingWorkContext context);

    // Starts a report thread with the context. 0, or -1 (logged) when the
    // thread cannot be started.
    int start_reports(const PingWorkContext& context);

    // Ends and joins the report threads (the engine never does; tests do).
    void end_reports();

    // What "stop_acc", the console events and the channel's close undo:
    // the TAP mode's routes, the Wintun mode's stop, every route still marked
    // as ours, the policy routing, the DNS server and IPv6.
    void clean_up();

private:
    AccMgr() = default;
    CaptureMode* mode_object(std::int32_t mode);
    int start_mode(std::int32_t which, const char* name, LocalNetRecord& local,
                   const ProcessAccConfigTable& configs, const ProcessAccConfig& default_config,
                   const std::set<std::uint16_t>& lines, const acc::map_ret_best_line_server& best,
                   const model::AreaGameInfo& area, std::int32_t& mode);
    void report(const AccPingReport& r);

    std::mutex mutex_;
    CaptureMode* lsp_ = nullptr;
    CaptureMode* tap_ = nullptr;
    CaptureMode* wintun_ = nullptr;
    std::function<void()> dispatcher_reset_;
    std::function<void(const AccPingReport&)> sink_;
    std::vector<std::thread> report_threads_;
    std::mutex quit_mutex_;
    std::condition_variable quit_wake_;
    bool quit_reports_ = false;
};
