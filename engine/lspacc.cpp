#include "engine/lspacc.h"

#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/elevated_run.h"
#include "engine/net_sock/addrprocessmgr.h"
#include "engine/net_sock/dispatcher_listeners.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"

bool is_64bit_windows() {
    utsname u{};
    if (uname(&u) != 0)
        return false;
    const std::size_t n = std::strlen(u.machine);
    return n >= 2 && std::strcmp(u.machine + n - 2, "64") == 0;
}

namespace {

// 0 when the tool ran and exited with 0.
bool run_tool(const std::string& path, const std::vector<std::string>& params) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), params.begin(), params.end());
    std::uint32_t exit_code = 0;
    // The register tools edit the preload list: they need no network
    // capability, and a capability-bearing engine never hands them one.
    return engine::run_elevated_and_wait(argv, &exit_code, engine::ToolRights::kNone) == 0 &&
           exit_code == 0;
}

}  // namespace

LspAcc& LspAcc::instance() {
    static LspAcc* acc = new LspAcc();
    return *acc;
}

LspAcc::LspAcc() : share_() {}

LspAcc::LspAcc(std::string share_name, std::string lock_name)
    : share_(std::move(share_name), std::move(lock_name)) {}

namespace {
// The names of the block published last, by whichever mode object: the
// dispatcher's threads read them for as long as the process runs.
std::mutex g_listed_mutex;
std::shared_ptr<const std::set<std::string, ci_less>> g_listed;  // guarded by g_listed_mutex
std::mutex g_tool_dir_mutex;
std::string g_tool_dir;
}  // namespace

void LspAcc::set_tool_dir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_tool_dir_mutex);
    g_tool_dir = dir;
}

std::string LspAcc::tool_path(bool wide) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_tool_dir_mutex);
        dir = g_tool_dir;
    }
    if (dir.empty())
        dir = util::exe_dir();
    return dir + (wide ? "Pellimar64" : "Pellimar32");
}

int LspAcc::install_lsp() {
    const std::string tool32 = tool_path(false);
    const std::string tool64 = tool_path(true);
    if (is_64bit_windows() && !run_tool(tool64, {"check", "install"})) {
        LOG_ERROR("install 64 bit lsp fail, %s", tool64.c_str());
        return -1;
    }
    if (!run_tool(tool32, {"check", "install"})) {
        LOG_ERROR("install 32 bit lsp fail, %s", tool32.c_str());
        return -1;
    }
    return 0;
}

int LspAcc::remove_lsp() {
    LOG_INFO("start remove lsp");
    const std::string tool32 = tool_path(false);
    const std::string tool64 = tool_path(true);
    if (is_64bit_windows() && !run_tool(tool64, {"removeall"}))
        LOG_ERROR("remove 64 bit lsp fail, %s", tool64.c_str());
    if (!run_tool(tool32, {"removeall"}))
        LOG_ERROR("remove 32 bit lsp fail, %s", tool32.c_str());
    LOG_INFO("end remove lsp");
    return 0;
}

void LspAcc::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    share_.remove();
}

int LspAcc::start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                  const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                  const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whatever fails below, no block of an earlier start stays to name a
    // dispatcher that is not this start's.
    struct RemoveOnFailure {
        ShareMemParam& share;
        bool started = false;
        ~RemoveOnFailure() {
            if (!started)
                share.remove();
        }
    } guard{share_};
    if (install_lsp() != 0)
        return -1;
    if (best.empty() || AccMgr::instance().get_local_ip(best.begin()->second.ip,
                                                        best.begin()->second.port, local) != 0) {
        LOG_ERROR("get local ip fail!");
        return -1;
    }
    in_addr local_ip{};
    inet_pton(AF_INET, local.address.c_str(), &local_ip);
    if (process_acc_info_mgr::instance().init(configs, default_config, lines, best, local_ip.s_addr,
                                              "") != 0) {
        LOG_ERROR("process_acc_info_mgr init error");
        return -1;
    }
    if (sock_dispatcher::instance().iInit(0, local_ip.s_addr, area.acc_net_limit,
                                          area.down_load_net_limit, nullptr) != 0) {
        LOG_ERROR("sock_dispatcher iInit error");
        return -1;
    }
    const DispatcherListeners listeners = dispatcher_listeners();
    std::vector<std::string> names;
    for (const auto& [name, config] : configs)
        names.push_back(name);
    // The listeners are bound to every address; the processes of this
    // machine reach them on loopback, the only address the interposer trusts.
    const std::uint32_t lo = htonl(INADDR_LOOPBACK);
    const std::vector<std::uint8_t> block = build_share_mem_block(
        static_cast<std::uint32_t>(getpid()), {lo, listeners.tcp.port}, {lo, listeners.udp.port},
        {lo, listeners.icmp.port}, std::move(names));
    // A block the interposer cannot read would leave the mode running with
    // nothing captured: the start fails instead.
    if (share_.publish(block) != 0)
        return -1;
    ShareMemContent published;
    parse_share_mem_block(block.data(), block.size(), published);
    {
        auto listed = std::make_shared<const std::set<std::string, ci_less>>(
            published.names.begin(), published.names.end());
        std::lock_guard<std::mutex> listed_lock(g_listed_mutex);
        g_listed = std::move(listed);
    }
    sock_dispatcher::set_provider_check(&LspAcc::provider_peer_allowed);
    guard.started = true;
    return 0;
}

bool LspAcc::peer_allowed(const std::set<std::string, ci_less>& listed, std::uint32_t peer_ip,
                          std::uint16_t peer_port, int protocol, const char* name) {
    const std::string claimed(name, strnlen(name, 255));
    if (listed.find(claimed) == listed.end())
        return false;
    std::string owner;
    std::uint32_t pid = 0;
    if (!AddrProcessMgr::instance().get_process_name_by_addr(peer_ip, peer_port, protocol, &owner,
                                                             &pid))
        return false;
    return !ci_less()(owner, claimed) && !ci_less()(claimed, owner);
}

bool LspAcc::provider_peer_allowed(std::uint32_t peer_ip, std::uint16_t peer_port, int protocol,
                                   const char* name) {
    std::shared_ptr<const std::set<std::string, ci_less>> listed;
    {
        std::lock_guard<std::mutex> lock(g_listed_mutex);
        listed = g_listed;
    }
    return listed && peer_allowed(*listed, peer_ip, peer_port, protocol, name);
}
