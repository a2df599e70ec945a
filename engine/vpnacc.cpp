/*
 * Runs the adapter capture mode through VpnAcc, a process-wide singleton. It makes sure exactly
 * one TAP adapter with an owner exists, sets its filter, address and DNS, opens its device, starts
 * the socket dispatcher and packet stack, then adds the tunnel routes. Packets the stack emits are
 * written to the device under device_mutex_, and a detached thread reads the device into the stack
 * through a descriptor of its own. Addresses that must bypass the tunnel get /32 routes through
 * the physical gateway via on_ip_unacc, tracked in hosts_ and pending_ under mutex_. remove_routes
 * closes that intake and start opens it again.
 */
#include "engine/vpnacc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/elevated_run.h"
#include "engine/lspacc.h"
#include "engine/net_sock/net_if_sock.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/tap_device.h"
#include "engine/virtualcardimpl.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_time.h"

namespace {

// These are the installer's arguments; the hardware id also selects the adapters in
// list_tap_adapters.
constexpr const char* kHardwareId = "tap0901";
constexpr const char* kDescriptor = "OemWin2k.inf";
constexpr const char* kInstaller = "devcon";

// Used only for %p logging, showing the descriptor number as a pointer.
void* handle_of(int fd) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

std::uint32_t dotted(const char* text) {
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0xFFFFFFFFu;
}

// Adapts VpnAcc to the CaptureMode interface.
class VpnAccMode : public CaptureMode {
public:
    int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
              const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
              const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) override {
        return VpnAcc::instance().start(local, configs, default_config, lines, best, area);
    }
    // The mode has no stop of its own: the adapter stays installed and its
    // device open; only the routes go.
    void stop() override { VpnAcc::instance().remove_routes(); }
};

}  // namespace

std::string tap_driver_folder(const std::string& exe_folder) {
    // Pointer width picks the driver build, so a 64-bit process uses tap/driver_x64/. The folder
    // is appended with no separator added.
    return exe_folder + (sizeof(void*) == 8 ? "tap/driver_x64/" : "tap/driver_x32/");
}

CaptureMode* vpn_acc_capture_mode() {
    // Allocated once on first use and never deleted, so it stays valid while the process exits.
    static VpnAccMode* const mode = new VpnAccMode();
    return mode;
}

VpnAcc& VpnAcc::instance() {
    static VpnAcc* const acc = new VpnAcc();
    return *acc;
}

int VpnAcc::device() const {
    // device_ is read under device_mutex_, the lock that open_device and net_if_output hold while
    // they use or replace it.
    std::lock_guard<std::mutex> lock(device_mutex_);
    return device_;
}

std::uint32_t VpnAcc::adapter_index() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return if_index_;
}

std::string VpnAcc::connection_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_name_;
}

int VpnAcc::start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                  const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                  const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reopens on_ip_unacc after an earlier remove_routes closed it.
        routes_closed_ = false;
    }
    LspAcc::remove_lsp();  // the provider captures nothing while the adapter runs
    // The adapter gets one retry, after a reinstall and a 3 s pause.
    if (init_vpn() != 0) {
        LOG_ERROR("init vpn error, retry");
        reset_vpn();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        if (init_vpn() != 0)
            return -1;
    }
    if (best.empty()) {
        LOG_ERROR("no best line server");
        return -1;
    }
    // Only the first best entry is used to wait for the network and to pick the local address and
    // gateway.
    const acc::ping_entry& first = best.begin()->second;
    wait_for_net_ok(first.ip, first.port);
    LocalNetRecord record;
    if (AccMgr::instance().get_local_ip(first.ip, first.port, record) != 0) {
        LOG_ERROR("get local ip fail!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        local_ = record;
    }
    local = record;
    // Each best server gets a /32 through the physical gateway, so its traffic avoids the tunnel
    // routes added at the end.
    for (const auto& [line, entry] : best)
        on_ip_unacc(entry.ip);
    // local_ip is in network order; an unparsable address reaches the init calls as 0xFFFFFFFF.
    const std::uint32_t local_ip = dotted(record.address.c_str());
    if (process_acc_info_mgr::instance().init(configs, default_config, lines, best, local_ip, "") !=
        0) {
        LOG_ERROR("process_acc_info_mgr init error");
        return -1;
    }
    if (sock_dispatcher::instance().iInit(dotted("127.0.0.1"), local_ip,
                                          static_cast<std::int64_t>(area.acc_net_limit),
                                          static_cast<std::int64_t>(area.down_load_net_limit),
                                          &VpnAcc::on_unacc_callback, adapter_index()) != 0) {
        LOG_ERROR("sock_dispatcher iInit error");
        return -1;
    }
    // Packets the stack sends out go to net_if_output, which writes them to the device.
    if (sock_start([](const std::uint8_t* packet, std::size_t length) {
            VpnAcc::instance().net_if_output(packet, static_cast<std::uint32_t>(length));
        }) != 0) {
        LOG_ERROR("start lwip error!");
        return -1;
    }
    int reader = -1;
    {
        std::lock_guard<std::mutex> lock(device_mutex_);
        // reader_wanted_ is set only when open_device opened a new device. It is cleared once a
        // duplicate exists and stays set when the dup fails, so a later start tries again.
        if (reader_wanted_ && device_ >= 0) {
            // The reader owns a descriptor of its own, so a later replacement
            // of the device never leaves it reading a reused number.
            reader = fcntl(device_, F_DUPFD_CLOEXEC, 0);
            reader_wanted_ = reader < 0;
        }
    }
    if (reader >= 0)
        std::thread([reader] { VpnAcc::instance().net_if_input_work_thread(reader); }).detach();
    add_tunnel_routes(adapter_index(), record);
    LOG_INFO("vpn start ok");
    return 0;
}

int VpnAcc::init_vpn() {
    // There are three cases. More than one adapter, or a single unguarded one, is removed and
    // reinstalled, and the reinstall must yield exactly one. With none, one is installed and the
    // first listed is used. A single guarded adapter is kept.
    std::vector<NetClassDevice> cards = list_tap_adapters(kHardwareId);
    // One left by an installer that gave it no owner: any user could attach
    // to it, read the traffic routed into it and hold it against this start.
    // Removing it detaches whoever holds it; the new one is root's.
    const bool open = cards.size() == 1 && !tap_adapter_guarded(cards.front().instance_id);
    if (cards.size() > 1 || open) {
        if (open)
            LOG_ERROR("vritual card %s can be attached by any user, remove and reinstall",
                      cards.front().instance_id.c_str());
        else
            LOG_ERROR("vritual card count is %d, remove and reinstall",
                      static_cast<int>(cards.size()));
        bRemoveNetCard();
        bInstallNetCard();
        cards = list_tap_adapters(kHardwareId);
        if (cards.empty()) {
            LOG_ERROR("vritual card install error. get 0 card info");
            return -1;
        }
        if (cards.size() > 1) {
            LOG_ERROR("too many vritual card error. vritual card count is %d",
                      static_cast<int>(cards.size()));
            return -1;
        }
    } else if (cards.empty()) {
        LOG_ERROR("vritual card had not install, reinstall");
        bInstallNetCard();
        cards = list_tap_adapters(kHardwareId);
        if (cards.empty()) {
            LOG_ERROR("vritual card install error. get 0 card info");
            return -1;
        }
    } else {
        LOG_INFO("vritual card had install");
    }
    char spec[200] = {};
    std::string name;
    std::uint32_t index = 0;
    if (VirtualCardImpl::iGetAdapterInfo(spec, name, index, cards.front().description) != 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_name_ = name;
        if_index_ = index;
    }
    // Routes left on this index by an earlier run are cleared before the filter and address are
    // set.
    delete_tunnel_routes(index);
    // The kernel keeps every other user's packet off the adapter before the
    // adapter carries anything of this start: a start without it is refused
    // (see docs/design.md, "Whose traffic it accelerates").
    if (add_adapter_filter(index) != 0) {
        LOG_ERROR("the adapter filter cannot be made: this start is refused");
        return -1;
    }
    if (set_adapter_address(name, "10.6.6.8", "255.255.255.0", "10.6.6.1") != 0) {
        LOG_ERROR("SetNetCardIp error");
        return -1;
    }
    if (set_adapter_dns(name, "8.8.8.8") != 0)
        return -1;
    if (!open_device(spec)) {
        LOG_ERROR("BTap_Init error!");
        return -1;
    }
    return 0;
}

// Parses the spec into component id, name and 12 address bytes, finds the adapter's device path,
// then attaches or reuses a descriptor. It configures that descriptor in order: tun addresses, an
// MTU query, then media status 1.
bool VpnAcc::open_device(const char* spec) {
    char* component_id = nullptr;
    char* name = nullptr;
    std::uint8_t addresses[12] = {};
    char path[256] = {};
    bool ok = parse_tap_spec(spec, &component_id, &name, addresses) &&
              find_tap_adapter(component_id, name, path);
    // Both parsed strings are released whether the lookup succeeded or not.
    std::free(component_id);
    std::free(name);
    if (!ok)
        return false;
    std::lock_guard<std::mutex> lock(device_mutex_);
    // The device of an earlier start in this process stays in use when it is
    // still the adapter's (a second attach would be refused).
    int fd = device_;
    bool opened = false;
    if (!tap_device_attached(fd, path)) {
        fd = tap_open_device(path);
        if (fd < 0)
            return false;
        opened = true;
    }
    std::uint32_t returned = 0;
    std::uint8_t config[12];
    std::memcpy(config, addresses, sizeof(config));
    std::uint32_t mtu = 0;
    std::uint32_t status = 1;
    ok = tap_device_io_control(fd, kTapIoctlConfigTun, config, sizeof(config), &returned) &&
         tap_device_io_control(fd, kTapIoctlGetMtu, &mtu, sizeof(mtu), &returned) &&
         tap_device_io_control(fd, kTapIoctlSetMediaStatus, &status, sizeof(status), &returned);
    // A fresh descriptor that fails configuration is closed, leaving device_ and its path as they
    // were.
    if (!ok) {
        if (opened)
            close(fd);
        return false;
    }
    if (opened) {
        // The old device (an adapter removed since) is no longer written; its
        // reader ends on its own descriptor, or reads a device no longer routed.
        if (device_ >= 0)
            close(device_);
        device_ = fd;
        device_path_ = path;
        reader_wanted_ = true;
    }
    return true;
}

// Always returns 0, because removal and install failures are only logged; init_vpn's second try
// shows whether the reset worked.
int VpnAcc::reset_vpn() {
    delete_tunnel_routes(adapter_index());
    if (!bRemoveNetCard())
        LOG_ERROR("bRemoveNetCard error");
    if (!bInstallNetCard())
        LOG_ERROR("bInstallNetCard error");
    return 0;
}

namespace {

// When empty, run_installer derives the folder from the executable's directory at each call.
std::mutex g_folder_mutex;
std::string g_driver_folder;

// Builds the argument list without a shell. Install gives <folder>devcon install
// <folder>OemWin2k.inf tap0901, and remove gives <folder>devcon remove tap0901. Success needs both
// the elevated run and the installer's exit code to be 0.
bool run_installer(bool install) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_folder_mutex);
        folder = g_driver_folder;
    }
    if (folder.empty()) {
        const std::string dir = util::exe_dir();
        if (dir.empty()) {
            LOG_ERROR("get cur path error:%u", plat::get_last_error());
            return false;
        }
        folder = tap_driver_folder(dir);
    }
    std::vector<std::string> argv{folder + kInstaller};
    if (install) {
        argv.push_back("install");
        argv.push_back(folder + kDescriptor);
        argv.push_back(kHardwareId);
    } else {
        argv.push_back("remove");
        argv.push_back(kHardwareId);
    }
    std::uint32_t exit_code = 0;
    const std::uint32_t ret = engine::run_elevated_and_wait(argv, &exit_code);
    if (ret != 0 || exit_code != 0) {
        if (install)
            LOG_ERROR("insert vritual card error ret=%u exit_code=%u", ret, exit_code);
        else
            LOG_ERROR("remove vritual card error ret=%u exit_code=%u", ret, exit_code);
        return false;
    }
    return true;
}

}  // namespace

void VpnAcc::set_driver_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_driver_folder = folder;
}

bool VpnAcc::bInstallNetCard() {
    LOG_INFO("start insert virtual card");
    return run_installer(true);
}

bool VpnAcc::bRemoveNetCard() {
    LOG_INFO("remove vritual card");
    return run_installer(false);
}

void VpnAcc::on_ip_unacc(std::uint32_t addr) {
    static const std::uint32_t dns = dotted("8.8.8.8");
    if (addr == dns)
        return;
    LocalNetRecord record;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (routes_closed_)
            return;
        // hosts_ keeps the address even when its route fails, so later calls do not retry it until
        // remove_routes empties the set.
        if (!hosts_.insert(addr).second) {
            // Another flow asked first: its route call may still run, and this
            // caller's direct connection must not enter the tunnel before it.
            hosts_done_.wait(lock, [&] { return pending_.count(addr) == 0; });
            return;
        }
        // The first caller marks the address pending and copies local_ under the lock, then adds
        // the route outside it, so calls for other addresses are not held up.
        pending_.insert(addr);
        record = local_;
    }
    const std::int64_t begin = util::monotonic_ms();
    const std::string text = util::inet_ntoa_string(addr);
    const int r =
        VirtualCardImpl::iSubAddRoute(text, "255.255.255.255", record.if_index, record.gateway);
    const auto used = static_cast<unsigned long>(util::monotonic_ms() - begin);
    if (r != 0)
        LOG_ERROR("add unacc ip:%s route fail  if_index:%u  gateway:%s use_time:%lu", text.c_str(),
                  record.if_index, record.gateway.c_str(), used);
    else
        LOG_INFO("add unacc ip:%s route success  if_index:%u  gateway:%s use_time:%lu",
                 text.c_str(), record.if_index, record.gateway.c_str(), used);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once pending_ drops the address, its waiters wake. notify_all is used because waiters
        // may be waiting on different addresses.
        pending_.erase(addr);
    }
    hosts_done_.notify_all();
}

void VpnAcc::on_unacc_callback(std::uint32_t addr) {
    instance().on_ip_unacc(addr);
}

// Probes ip:port with a non-blocking connect, on a new socket each try, every 500 ms until a try
// succeeds or about 6 s have passed. It always returns 0, so start goes on either way.
int VpnAcc::wait_for_net_ok(std::uint32_t ip, std::uint16_t port) {
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        bool ok = false;
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            LOG_ERROR("Socket creation failed errorcode:%u", plat::error_from_errno(errno));
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = ip;
            to.sin_port = htons(port);
            if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 &&
                errno != EINPROGRESS) {
                LOG_ERROR("Connection failed. errorcode:%u", plat::error_from_errno(errno));
            } else {
                pollfd p{s, POLLOUT, 0};
                ok = poll(&p, 1, 500) >= 0;
            }
            close(s);
        }
        if (ok)
            break;
        if (std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(6000))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return 0;
}

// Owns fd: a read error other than EINTR or EAGAIN closes fd and ends the thread, and zero-length
// reads are skipped. Each read takes at most 2000 bytes into the 3000-byte buffer, which is zeroed
// first.
int VpnAcc::net_if_input_work_thread(int fd) {
    // Reads are sequential and each packet is copied into its datagram before
    // the next read, so the one buffer is never overwritten while in use.
    // Held by this thread alone (a thread_local array would be part of every
    // thread's static TLS).
    std::vector<std::uint8_t> storage(3000);
    std::uint8_t* const buffer = storage.data();
    for (;;) {
        std::memset(buffer, 0, storage.size());
        const ssize_t n = read(fd, buffer, 2000);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            LOG_ERROR("net_if_input_work_thread error=%d, device:%p",
                      static_cast<int>(plat::error_from_errno(errno)), handle_of(fd));
            close(fd);
            return 0;
        }
        if (n == 0)
            continue;
        sock_net_if_input(buffer, static_cast<std::size_t>(n));
    }
}

int VpnAcc::net_if_output(const std::uint8_t* packet, std::uint32_t length) {
    // Holding device_mutex_ keeps open_device from closing or replacing device_ during the write.
    // Failures and short writes are only logged, and the result is always 0.
    std::lock_guard<std::mutex> lock(device_mutex_);
    const ssize_t n = write(device_, packet, length);
    if (n < 0) {
        LOG_ERROR(
            "4 WriteFile error=%u transfered =%u Overlapped.InternalHigh=%u len=%d, device:%p",
            plat::error_from_errno(errno), 0u, 0u, static_cast<int>(length), handle_of(device_));
    } else if (static_cast<std::uint32_t>(n) != length) {
        LOG_ERROR("1 WriteFile error=%u transfered=%u len=%d", plat::get_last_error(),
                  static_cast<unsigned>(n), static_cast<int>(length));
    }
    return 0;
}

void VpnAcc::remove_routes() {
    std::set<std::uint32_t> hosts;
    LocalNetRecord record;
    std::uint32_t index = 0;
    {
        // Route calls still running finish first, and none starts until the
        // next start, so no host route is added behind the removal.
        std::unique_lock<std::mutex> lock(mutex_);
        routes_closed_ = true;
        hosts_done_.wait(lock, [this] { return pending_.empty(); });
        // hosts_ is emptied into a local set, so the next start adds host routes from nothing; the
        // deletions then run outside the lock.
        hosts.swap(hosts_);
        record = local_;
        index = if_index_;
    }
    delete_host_routes(hosts, record);
    delete_tunnel_routes(index);
}
