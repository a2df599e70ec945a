/*
 * Turns a start request into a running acceleration: it takes the namespace's acceleration claim,
 * builds the per-process configurations for the game area, probes the candidate servers to find
 * the best server of each line, starts one capture mode and then starts a report thread. The
 * capture-mode pointers and the two callbacks are guarded by mutex_, while the report threads and
 * their quit flag are guarded by quit_mutex_. clean_up is the way back: it stops every plugged-in
 * mode and then restores the routes, the DNS and IPv6.
 */
#include "engine/accmgr.h"

#include <arpa/inet.h>

#include <chrono>
#include <system_error>

#include "engine/acceleration_claim.h"
#include "engine/dns_config.h"
#include "engine/ipv6_switch.h"
#include "engine/lspacc.h"
#include "engine/uicoreio.h"
#include "engine/virtualcardimpl.h"
#include "engine/vpnacc.h"
#include "utilities/acc/server_ping.h"
#include "utilities/acc/serverfile.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace {

// The cycle count passed to ServerPing when the best server of each line is chosen at start; the
// report thread passes kReportPingCycles instead.
constexpr int kStartPingCycles = 10;
// How long a start waits for the acceleration claim of an engine that is
// ending (the client ends the old engine before it starts the new one).
constexpr int kClaimWaitMs = 5000;
// The report thread's ServerPing cycle count, the size of the delay history, and the wait between
// two reports.
constexpr int kReportPingCycles = 2;
constexpr std::size_t kHistoryLength = 50;
constexpr auto kReportPause = std::chrono::milliseconds(1000);

// Gives network order. Unparsable or empty text gives 0, and make_ping_context relies on that: a
// gateway that gives 0 leaves the ICMP probe out.
std::uint32_t parse_ipv4(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

// Example: with an empty history, an answered delay of 30 is pushed until the size reaches 50,
// pushed once more to 51, and the oldest is erased, leaving fifty 30s. A kNoReplyDelay on an empty
// history skips the fill and leaves one entry. An answered 40 after that fills up to 50 with 40s
// and then pushes the oldest (the no-reply) out. Once the history is full, each call adds one
// entry and drops one.
void update_delay_history(std::vector<std::int32_t>& history, std::int32_t line_delay) {
    while (history.size() < kHistoryLength && line_delay != acc::kNoReplyDelay)
        history.push_back(line_delay);
    history.push_back(line_delay);
    if (history.size() > kHistoryLength)
        history.erase(history.begin());
}

// Allocated once and never deleted, so report threads that are never joined still find the object
// at process exit. The TAP slot starts with the VPN mode's object, while the LSP slot is filled on
// its first start.
AccMgr& AccMgr::instance() {
    static AccMgr* const mgr = [] {
        auto* m = new AccMgr();
        m->tap_ = vpn_acc_capture_mode();
        return m;
    }();
    return *mgr;
}

// A mode value other than 4, 8 or 16 is ignored without a log.
void AccMgr::set_capture_mode(std::int32_t mode, CaptureMode* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode == kModeLsp)
        lsp_ = capture;
    else if (mode == kModeTap)
        tap_ = capture;
    else if (mode == kModeWintun)
        wintun_ = capture;
}

// An unknown mode gives nullptr, and every caller checks for it before use.
CaptureMode* AccMgr::mode_object(std::int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (mode) {
        case kModeLsp:
            return lsp_;
        case kModeTap:
            return tap_;
        case kModeWintun:
            return wintun_;
        default:
            return nullptr;
    }
}

void AccMgr::set_dispatcher_reset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatcher_reset_ = std::move(reset);
}

void AccMgr::set_report_sink(std::function<void(const AccPingReport&)> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

int AccMgr::start(std::int32_t select_mode, model::GameInfo& game_info,
                  std::vector<model::ProcessGroup>& global_process,
                  model::ServerInfo& select_acc_server, model::ServerInfo& select_down_load_server,
                  model::ServerFileInfo& server_file_info, const std::string& game_area) {
    // One acceleration per network namespace: while another engine's runs,
    // this start changes nothing. An engine that is ending is waited for.
    if (engine::claim_acceleration(kClaimWaitMs) != 0)
        return -1;
    // Flushed only after the claim is held, so a refused start leaves the machine's DNS cache
    // alone.
    engine::flush_dns_cache();

    // The claim taken above is not given back on this or any later failure return.
    const model::AreaGameInfo* area = game_info.find_area(game_area);
    if (!area) {
        LOG_ERROR("can not find area game. game_area:%s", util::log_text(game_area).c_str());
        return -1;
    }
    ProcessAccConfigTable configs;
    ProcessAccConfig default_config;
    get_acc_info(configs, default_config, game_info, *area, global_process);

    // The set gathers every line used by any process, once each, and the probes are built for
    // exactly these lines.
    std::set<std::uint16_t> lines;
    default_config.collect_lines(lines);
    for (const auto& [name, config] : configs)
        config.collect_lines(lines);

    const std::vector<model::ServerInfo> down_nodes =
        acc::ServerFile::get_node_servers(server_file_info, acc::kDownloadNodeEntry);
    const std::vector<model::ServerInfo> acc_nodes =
        acc::ServerFile::get_node_servers(server_file_info, acc::kAccNodeEntry);
    std::vector<acc::ping_entry> probes;
    // An empty ip means the user chose no server, so nullptr lets get_ping_info pick from the node
    // lists.
    const model::ServerInfo* acc_server =
        select_acc_server.ip.empty() ? nullptr : &select_acc_server;
    const model::ServerInfo* down_server =
        select_down_load_server.ip.empty() ? nullptr : &select_down_load_server;
    if (acc::ServerFile::get_ping_info(acc_nodes, down_nodes, lines, probes, acc_server,
                                       down_server) != 0)
        return -1;

    acc::map_ret_best_line_server best;
    // A negative result is failure; on success, best maps each line to its best probed server.
    if (acc::server_ping::ServerPing(probes, 0, &best, kStartPingCycles) < 0) {
        LOG_ERROR("ServerPing error");
        return -1;
    }

    // The area's line before any mode starts: a start that must fail leaves
    // the machine's routes alone.
    const auto line = static_cast<std::uint16_t>(area->acc_line_type & 0xFFFF);
    const auto best_line = best.find(line);
    if (best_line == best.end()) {
        LOG_ERROR("can not find line:%hu", line);
        return -1;
    }

    LocalNetRecord local;
    const std::int32_t mode =
        choose_mode(select_mode, local, configs, default_config, lines, best, *area);
    // 0 means no mode runs. Under the engine's own choice, choose_mode has already called the
    // dispatcher reset.
    if (mode == 0)
        return -1;

    if (start_reports(make_ping_context(local, best_line->second, line, mode)) != 0) {
        // The start fails as a whole: the mode it started goes down again.
        if (CaptureMode* m = mode_object(mode))
            m->stop();
        return -1;
    }
    return 0;
}

// The thread is added under quit_mutex_ so that end_reports can swap it out. A std::thread that
// cannot be created throws std::system_error, which is turned into -1 here.
int AccMgr::start_reports(const PingWorkContext& context) {
    try {
        std::lock_guard<std::mutex> lock(quit_mutex_);
        report_threads_.emplace_back([this, context] { ping_work_thread(context); });
    } catch (const std::system_error& e) {
        LOG_ERROR("Create ping_work_thread error, error()=%d", e.code().value());
        return -1;
    }
    return 0;
}

// `mode` is written only on success, so a caller that still sees 0 knows nothing started.
int AccMgr::start_mode(std::int32_t which, const char* name, LocalNetRecord& local,
                       const ProcessAccConfigTable& configs, const ProcessAccConfig& default_config,
                       const std::set<std::uint16_t>& lines,
                       const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area,
                       std::int32_t& mode) {
    CaptureMode* capture = mode_object(which);
    if (!capture) {
        LOG_ERROR("%s mode %d is not plugged in", name, which);
        return -1;
    }
    if (capture->start(local, configs, default_config, lines, best, area) != 0)
        return -1;
    mode = which;
    return 0;
}

int AccMgr::start_lsp_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                           const ProcessAccConfig& default_config,
                           const std::set<std::uint16_t>& lines,
                           const acc::map_ret_best_line_server& best,
                           const model::AreaGameInfo& area, std::int32_t& mode) {
    {
        // The provider mode is the engine's own unless another was plugged in.
        std::lock_guard<std::mutex> lock(mutex_);
        // The engine's own LspAcc is used only when nothing has been plugged into the LSP slot.
        if (!lsp_)
            lsp_ = &LspAcc::instance();
    }
    return start_mode(kModeLsp, "lsp", local, configs, default_config, lines, best, area, mode);
}

int AccMgr::start_vpn_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                           const ProcessAccConfig& default_config,
                           const std::set<std::uint16_t>& lines,
                           const acc::map_ret_best_line_server& best,
                           const model::AreaGameInfo& area, std::int32_t& mode) {
    return start_mode(kModeTap, "vpn", local, configs, default_config, lines, best, area, mode);
}

int AccMgr::start_wintun_mode(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                              const ProcessAccConfig& default_config,
                              const std::set<std::uint16_t>& lines,
                              const acc::map_ret_best_line_server& best,
                              const model::AreaGameInfo& area, std::int32_t& mode) {
    return start_mode(kModeWintun, "wintun", local, configs, default_config, lines, best, area,
                      mode);
}

std::int32_t AccMgr::choose_mode(std::int32_t select_mode, LocalNetRecord& local,
                                 const ProcessAccConfigTable& configs,
                                 const ProcessAccConfig& default_config,
                                 const std::set<std::uint16_t>& lines,
                                 const acc::map_ret_best_line_server& best,
                                 const model::AreaGameInfo& area) {
    // For example, select_mode 12 (8|4) starts only the LSP mode, because 4 is tested first. A
    // failed start leaves mode at 0 without any stop or dispatcher reset.
    std::int32_t mode = 0;
    if (select_mode != 0) {
        // The user's selection: only the first of 4, 8 and 16 it holds, no
        // fallback and no take-down ("stop_acc" cleans up).
        if (select_mode & kModeLsp)
            start_lsp_mode(local, configs, default_config, lines, best, area, mode);
        else if (select_mode & kModeTap)
            start_vpn_mode(local, configs, default_config, lines, best, area, mode);
        else if (select_mode & kModeWintun)
            start_wintun_mode(local, configs, default_config, lines, best, area, mode);
        else
            LOG_ERROR("user selecte mode is error. mode:%d", select_mode);
        return mode;
    }
    // The engine's order is 16, then 8, then 4. Each later mode is tried only while mode is still
    // 0, and a failed Wintun or TAP attempt is stopped before the next one; an LSP failure is only
    // logged.
    if (area.acc_mode & kModeWintun) {
        if (start_wintun_mode(local, configs, default_config, lines, best, area, mode) == 0) {
            LOG_INFO("wintun acc success");
        } else {
            LOG_ERROR("wintun acc is error");
            if (CaptureMode* m = mode_object(kModeWintun))
                m->stop();
        }
    }
    if (mode == 0 && (area.acc_mode & kModeTap)) {
        if (start_vpn_mode(local, configs, default_config, lines, best, area, mode) == 0) {
            LOG_INFO("vpn acc success");
        } else {
            LOG_ERROR("vpn acc is error");
            if (CaptureMode* m = mode_object(kModeTap))
                m->stop();
        }
    }
    if (mode == 0 && (area.acc_mode & kModeLsp)) {
        if (start_lsp_mode(local, configs, default_config, lines, best, area, mode) == 0)
            LOG_INFO("lsp acc success");
        else
            LOG_INFO("lsp acc is error");
    }
    // The callback is copied under the lock and called outside it, so it may call back into the
    // manager without blocking on the non-recursive mutex_.
    if (mode == 0) {
        std::function<void()> reset;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reset = dispatcher_reset_;
        }
        if (reset)
            reset();
    }
    return mode;
}

// The "global" line probe is a copy of the "common" entry probe with only its type and line
// changed, so both aim at the same ip and port.
PingWorkContext AccMgr::make_ping_context(const LocalNetRecord& local, const acc::ping_entry& best,
                                          std::uint16_t line, std::int32_t mode) {
    PingWorkContext c;
    c.bind_ip = parse_ipv4(local.address);
    c.icmp.type = acc::kPingIcmp;
    // An unparsable gateway gives 0 here, which makes ping_work_thread skip the ICMP probe.
    c.icmp.ip = parse_ipv4(local.gateway);
    c.icmp.name = local.gateway;
    c.entry.type = acc::kPingCommon;
    c.entry.ip = best.ip;
    c.entry.port = best.port;
    c.entry.name = best.name;
    c.line = c.entry;
    c.line.type = acc::kPingGlobal;
    c.line.line = line;
    c.node_name = best.name;
    c.mode = mode;
    return c;
}

// As with the dispatcher reset, the sink is copied under the lock and called outside it. When no
// sink is set, the report goes to UiCoreIo.
void AccMgr::report(const AccPingReport& r) {
    std::function<void(const AccPingReport&)> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
    }
    if (sink) {
        sink(r);
        return;
    }
    UiCoreIo::instance().acc_ping_info(r.line, r.delay, r.lost_persent, r.vec_delay, r.entry_delay,
                                       r.gay_way_delay, r.node_name, r.mode);
}

void AccMgr::ping_work_thread(PingWorkContext context) {
    std::vector<std::int32_t> history;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(quit_mutex_);
            // The predicate returns true only when quit_reports_ is set, which ends the thread.
            // Otherwise the wait times out after 1000 ms and a probe round follows.
            if (quit_wake_.wait_for(lock, kReportPause, [this] { return quit_reports_; }))
                return;
        }
        // The order is fixed: [0] is the line probe, [1] is the entry probe, and [2] is the
        // optional ICMP probe. The reads below depend on it.
        std::vector<acc::ping_entry> entries = {context.line, context.entry};
        const bool with_icmp = context.icmp.ip != 0;
        if (with_icmp)
            entries.push_back(context.icmp);
        // bind_ip makes the probes leave from the adapter the mode chose. The entries are probed
        // in place, and their average_delay and lost_persent are read back from them.
        acc::server_ping::ServerPing(entries, context.bind_ip, nullptr, kReportPingCycles);
        const acc::ping_entry& line = entries[0];
        const acc::ping_entry& entry = entries[1];
        update_delay_history(history, static_cast<std::int32_t>(line.average_delay));

        AccPingReport r;
        r.line = line.line;
        r.delay = static_cast<std::int32_t>(line.average_delay);
        r.lost_persent = line.lost_persent;
        r.vec_delay = history;
        r.entry_delay = static_cast<std::int32_t>(entry.average_delay);
        // -1 marks that no gateway probe was sent.
        r.gay_way_delay = with_icmp ? static_cast<std::int32_t>(entries[2].average_delay) : -1;
        r.node_name = context.node_name;
        r.mode = context.mode;
        report(r);
    }
}

// The threads are taken out under the lock, but they are woken and joined outside it, because each
// thread needs quit_mutex_ to see the flag.
void AccMgr::end_reports() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(quit_mutex_);
        quit_reports_ = true;
        threads.swap(report_threads_);
    }
    quit_wake_.notify_all();
    for (std::thread& t : threads)
        t.join();
    std::lock_guard<std::mutex> lock(quit_mutex_);
    // The flag is cleared after the joins, so threads started by a later start_reports run again
    // instead of quitting at once.
    quit_reports_ = false;
}

// Every plugged-in mode is stopped, whichever mode ran; CaptureMode::stop is meant to be harmless
// without a start. After the modes, the routes still marked as ours, the DNS and the IPv6 journal
// are restored in that order.
void AccMgr::clean_up() {
    if (CaptureMode* tap = mode_object(kModeTap))
        tap->stop();
    if (CaptureMode* wintun = mode_object(kModeWintun))
        wintun->stop();
    if (CaptureMode* lsp = mode_object(kModeLsp))
        lsp->stop();
    remove_own_routes();
    engine::restore_dns();
    engine::Ipv6Switch::instance().restore();
}
