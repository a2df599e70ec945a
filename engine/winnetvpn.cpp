#include "engine/winnetvpn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "engine/lspacc.h"
#include "engine/net_sock/net_if_sock.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/sock_dispatcher.h"
#include "engine/virtualcardimpl.h"
#include "engine/wintun/wintun_loader.h"
#include "platform/win_errors.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_time.h"

namespace {

constexpr char16_t kAdapterName[] = u"vestorilatun";
constexpr const char* kAdapterNameNarrow = "vestorilatun";
constexpr char16_t kTunnelType[] = u"vestorila";
constexpr WINTUN_GUID kAdapterGuid = {
    0xFE0C0935, 0xACC5, 0x4936, {0xBE, 0x2C, 0x4F, 0xAE, 0xC9, 0x5A, 0x88, 0x34}};
constexpr std::uint32_t kRingCapacity = 4194304;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr int kProbeLimitMs = 6000;
constexpr int kProbeStepMs = 500;

// The adapter state, process-wide: the input thread and the output callback
// reach it without the object.
WintunApi g_api;
WINTUN_ADAPTER_HANDLE g_adapter = nullptr;
WINTUN_SESSION_HANDLE g_session = nullptr;
int g_quit_event = -1;
std::atomic<std::uint32_t> g_quit{0};
std::thread g_input_thread;
// Held shared by the output callback while it uses the session; stop takes it
// exclusively to set the quit flag, so no write is still running on a
// session that is about to end.
std::shared_mutex g_session_lock;
// The lifecycle (start, stop) one at a time.
std::mutex g_lifecycle;
// Counts the sessions ended (under g_session_lock): packets held for a
// session that has ended since are forgotten, never sent.
std::uint64_t g_session_serial = 0;

// The stack's packets of the current pass, in the send ring but not yet sent
// (work thread only): sent together at the pass's end, so the adapter can
// write runs of one connection's segments as one large segment.
struct HeldOutput {
    std::vector<std::uint8_t*> packets;
    std::size_t bytes = 0;
    std::uint64_t serial = 0;
};
HeldOutput g_held;
// A pass that makes more than this much is sent in parts.
constexpr std::size_t kHeldPackets = 64;
constexpr std::size_t kHeldBytes = 256 * 1024;

// Sends the held packets; the caller holds g_session_lock shared. Marked
// ready last first, they leave together, in their order.
void send_held() {
    if (!g_held.packets.empty() && g_quit.load() == 0 && g_session &&
        g_held.serial == g_session_serial) {
        for (auto it = g_held.packets.rbegin(); it != g_held.packets.rend(); ++it)
            g_api.SendPacket(g_session, *it);
    }
    g_held.packets.clear();
    g_held.bytes = 0;
}

std::uint32_t last_wintun_error() {
    return wintun_error(errno);
}

// The first link whose name equals the adapter name ignoring ASCII case.
std::uint32_t find_adapter_index() {
    struct if_nameindex* list = if_nameindex();
    if (!list)
        return 0;
    std::uint32_t index = 0;
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
        if (strcasecmp(i->if_name, kAdapterNameNarrow) == 0) {
            index = i->if_index;
            break;
        }
    }
    if_freenameindex(list);
    return index;
}

std::string address_text(int family, const std::uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// Sets the quit flag (after any write in progress), ends the input thread,
// the session and the adapter handle, and frees the library. The caller holds
// g_lifecycle.
void end_session() {
    {
        // Waits for a write in progress; every later one sees the flag.
        std::unique_lock<std::shared_mutex> session(g_session_lock);
        g_quit.store(1);
        ++g_session_serial;
    }
    if (g_quit_event >= 0) {
        const std::uint64_t one = 1;
        (void)!write(g_quit_event, &one, sizeof one);
    }
    if (g_input_thread.joinable())
        g_input_thread.join();
    if (g_session)
        g_api.EndSession(g_session);
    g_session = nullptr;
    if (g_adapter)
        g_api.CloseAdapter(g_adapter);
    g_adapter = nullptr;
    if (g_quit_event >= 0)
        close(g_quit_event);
    g_quit_event = -1;
    free_wintun_library(g_api);
}

class WintunCaptureMode : public CaptureMode {
public:
    int start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
              const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
              const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) override {
        return WinnetVpn::instance().start(local, configs, default_config, lines, best, area);
    }
    void stop() override { WinnetVpn::instance().stop(); }
};

}  // namespace

WinnetVpn& WinnetVpn::instance() {
    static WinnetVpn* const vpn = new WinnetVpn();
    return *vpn;
}

void WinnetVpn::set_library_folder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_lifecycle);
    library_folder_ = folder;
}

void WinnetVpn::set_local_record(const LocalNetRecord& local) {
    std::lock_guard<std::mutex> lock(hosts_mutex_);
    local_ = local;
}

std::set<std::uint32_t> WinnetVpn::host_routes() const {
    std::lock_guard<std::mutex> lock(hosts_mutex_);
    return hosts_;
}

int WinnetVpn::start(LocalNetRecord& local, const ProcessAccConfigTable& configs,
                     const ProcessAccConfig& default_config, const std::set<std::uint16_t>& lines,
                     const acc::map_ret_best_line_server& best, const model::AreaGameInfo& area) {
    {
        std::lock_guard<std::mutex> lock(hosts_mutex_);
        routes_closed_ = false;
    }
    LspAcc::remove_lsp();  // the provider captures nothing while the adapter runs
    if (best.empty()) {
        // The first server is the probe target and the server the physical
        // adapter is chosen toward: nothing to start with.
        LOG_ERROR("best line server map is empty");
        return -1;
    }
    if (init_vpn() != 0) {
        LOG_ERROR("init vpn error");
        return -1;
    }
    const acc::ping_entry& first = best.begin()->second;
    wait_for_net_ok(first.ip, first.port);
    {
        LocalNetRecord chosen;
        if (AccMgr::instance().get_local_ip(first.ip, first.port, chosen) != 0) {
            LOG_ERROR("get local ip fail!");
            return -1;
        }
        std::lock_guard<std::mutex> lock(hosts_mutex_);
        local_ = chosen;
        local = local_;
    }
    for (const auto& [line, entry] : best)
        on_ip_unacc(entry.ip);

    in_addr parsed{};
    const std::uint32_t local_ip =
        inet_pton(AF_INET, local.address.c_str(), &parsed) == 1 ? parsed.s_addr : INADDR_NONE;
    if (process_acc_info_mgr::instance().init(configs, default_config, lines, best, local_ip, "") !=
        0) {
        LOG_ERROR("process_acc_info_mgr init error");
        return -1;
    }
    if (sock_dispatcher::instance().iInit(
            htonl(INADDR_LOOPBACK), local_ip, static_cast<std::int64_t>(area.acc_net_limit),
            static_cast<std::int64_t>(area.down_load_net_limit), &WinnetVpn::on_unacc_callback,
            adapter_index_.load()) != 0) {
        LOG_ERROR("sock_dispatcher iInit error");
        return -1;
    }
    if (sock_start(
            [](const std::uint8_t* packet, std::size_t length) {
                net_if_output(packet, static_cast<std::uint32_t>(length));
            },
            [] { flush_output(); }) != 0) {
        LOG_ERROR("start lwip error!");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_lifecycle);
        if (!g_input_thread.joinable())
            g_input_thread = std::thread([] { net_if_input_work_thread(); });
    }
    add_tunnel_routes(adapter_index_.load(), local);
    LOG_INFO("vpn start ok");
    return 0;
}

int WinnetVpn::init_vpn() {
    std::lock_guard<std::mutex> lock(g_lifecycle);
    if (g_api.library || g_session) {
        // A start without the stop of the last one: the old session goes first.
        LOG_WARN("wintun session still open, ended before the new start");
    }
    end_session();

    const std::string folder = library_folder_.empty() ? util::exe_dir() : library_folder_;
    if (load_wintun_library(g_api, folder) != 0)
        return -1;  // logged by the loader

    g_quit.store(0);
    g_quit_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_quit_event < 0) {
        LOG_ERROR("Failed to create event error:%u", plat::set_last_error_from_errno());
        return -1;
    }

    g_adapter = g_api.CreateAdapter(kAdapterName, kTunnelType, &kAdapterGuid);
    if (!g_adapter) {
        std::uint32_t error = last_wintun_error();
        if (error == kErrorAlreadyExists) {
            g_adapter = g_api.OpenAdapter(kAdapterName);
            if (!g_adapter) {
                error = last_wintun_error();
                if (error == kErrorNotFound) {
                    g_adapter = g_api.CreateAdapter(kAdapterName, kTunnelType, &kAdapterGuid);
                    if (!g_adapter)
                        error = last_wintun_error();
                }
            }
        }
        if (!g_adapter) {
            plat::set_last_error(error);
            LOG_ERROR("Failed to create adapter error:%u", error);
            return -1;
        }
    }

    const std::uint32_t version = g_api.GetRunningDriverVersion();
    LOG_INFO("Wintun v%u.%u loaded", (version >> 16) & 0xff, version & 0xff);

    const std::uint32_t index = find_adapter_index();
    if (index == 0)
        return -1;
    adapter_index_.store(index);

    delete_tunnel_routes(index);
    // The kernel keeps every other user's packet off the adapter before the
    // adapter carries anything of this start: a start without it is refused
    // (see docs/design.md, "Whose traffic it accelerates").
    if (add_adapter_filter(index) != 0) {
        LOG_ERROR("the adapter filter cannot be made: this start is refused");
        return -1;
    }

    // One netlink request gives the link its address 10.6.6.8/24 (an address
    // already there counts as success) and brings it up.
    const std::uint32_t set =
        set_adapter_address(kAdapterNameNarrow, "10.6.6.8", "255.255.255.0", "10.6.6.1");
    if (set != 0) {
        LOG_ERROR("Failed to set IP address error:%u", set);
        return -1;
    }
    if (set_adapter_dns(kAdapterNameNarrow, "8.8.8.8") != 0)
        return -1;

    g_session = g_api.StartSession(g_adapter, kRingCapacity);
    if (!g_session) {
        const std::uint32_t error = last_wintun_error();
        LOG_ERROR("Failed to create adapter error:%u", error);
        return -1;
    }
    LOG_INFO("Launching threads and mangling packets...");
    std::fputs("start ok\n", stdout);
    std::fflush(stdout);
    return 0;
}

void WinnetVpn::stop() {
    std::set<std::uint32_t> hosts;
    LocalNetRecord local;
    {
        // The routes go now: a later start must make them again. Route calls
        // still running finish first, and none starts until the next start,
        // so no host route is added behind the removal.
        std::unique_lock<std::mutex> lock(hosts_mutex_);
        routes_closed_ = true;
        hosts_done_.wait(lock, [this] { return pending_.empty(); });
        hosts = hosts_;
        local = local_;
        hosts_.clear();
    }
    if (!hosts.empty())
        delete_host_routes(hosts, local);
    if (adapter_index_.load() != 0)
        delete_tunnel_routes(adapter_index_.load());

    std::lock_guard<std::mutex> lock(g_lifecycle);
    end_session();
}

void WinnetVpn::on_unacc_callback(std::uint32_t addr) {
    instance().on_ip_unacc(addr);
}

void WinnetVpn::on_ip_unacc(std::uint32_t addr) {
    static const std::uint32_t dns = inet_addr("8.8.8.8");
    if (addr == dns)
        return;
    LocalNetRecord local;
    {
        std::unique_lock<std::mutex> lock(hosts_mutex_);
        if (routes_closed_)
            return;
        if (!hosts_.insert(addr).second) {
            // Another flow asked first: its route call may still run, and this
            // caller's direct connection must not enter the tunnel before it.
            hosts_done_.wait(lock, [&] { return pending_.count(addr) == 0; });
            return;
        }
        pending_.insert(addr);
        local = local_;
    }
    const std::int64_t begin = util::monotonic_ms();
    const std::string text = util::inet_ntoa_string(addr);
    const int result =
        VirtualCardImpl::iSubAddRoute(text, "255.255.255.255", local.if_index, local.gateway);
    const auto used = static_cast<unsigned long>(util::monotonic_ms() - begin);
    if (result != 0)
        LOG_ERROR("add unacc ip:%s route fail  if_index:%u  gateway:%s use_time:%lu", text.c_str(),
                  local.if_index, local.gateway.c_str(), used);
    else
        LOG_INFO("add unacc ip:%s route success  if_index:%u  gateway:%s use_time:%lu",
                 text.c_str(), local.if_index, local.gateway.c_str(), used);
    {
        std::lock_guard<std::mutex> lock(hosts_mutex_);
        pending_.erase(addr);
    }
    hosts_done_.notify_all();
}

std::uint32_t WinnetVpn::net_if_input_work_thread() {
    WINTUN_SESSION_HANDLE session = g_session;
    const int quit_event = g_quit_event;
    if (!session || quit_event < 0)
        return 0;
    const int read_event = g_api.GetReadWaitEvent(session);
    // Packets taken in one pass go to the stack port together, before the
    // thread waits or fails, in their order.
    constexpr std::size_t kBatch = 32;
    std::uint8_t* held[kBatch];
    std::uint32_t sizes[kBatch];
    std::size_t count = 0;
    const auto hand_over = [&] {
        sock_net_if_input_batch(held, sizes, count);
        for (std::size_t i = 0; i < count; ++i) {
            PrintPacket(held[i], sizes[i]);
            g_api.ReleaseReceivePacket(session, held[i]);
        }
        count = 0;
    };
    for (;;) {
        if (g_quit.load() != 0) {
            hand_over();
            return 0;
        }
        std::uint32_t size = 0;
        std::uint8_t* packet = g_api.ReceivePacket(session, &size);
        if (packet) {
            held[count] = packet;
            sizes[count] = size;
            if (++count == kBatch)
                hand_over();
            continue;
        }
        const std::uint32_t error = last_wintun_error();
        hand_over();
        if (error != kErrorNoMoreItems) {
            LOG_ERROR("Packet read failed");
            return error;
        }
        pollfd waits[2] = {{read_event, POLLIN, 0}, {quit_event, POLLIN, 0}};
        int n;
        do {
            n = poll(waits, 2, -1);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || waits[1].revents != 0)
            return 0;
    }
}

std::uint32_t WinnetVpn::net_if_output(const std::uint8_t* packet, std::uint32_t length) {
    std::shared_lock<std::shared_mutex> lock(g_session_lock);
    if (g_quit.load() != 0 || !g_session)
        return 0;
    if (g_held.serial != g_session_serial)
        send_held();  // forgets packets of an ended session
    std::uint8_t* room = g_api.AllocateSendPacket(g_session, length);
    if (!room) {
        const std::uint32_t error = last_wintun_error();
        if (error == kErrorBufferOverflow)
            return 0;
        LOG_ERROR("Packet write failed");
        return error;
    }
    std::memcpy(room, packet, length);
    g_held.serial = g_session_serial;
    g_held.packets.push_back(room);
    g_held.bytes += length;
    if (g_held.packets.size() >= kHeldPackets || g_held.bytes >= kHeldBytes)
        send_held();
    return 0;
}

void WinnetVpn::flush_output() {
    if (g_held.packets.empty())
        return;
    std::shared_lock<std::shared_mutex> lock(g_session_lock);
    send_held();
}

int WinnetVpn::wait_for_net_ok(std::uint32_t ip, std::uint16_t port) {
    const std::int64_t begin = util::monotonic_ms();
    for (;;) {
        bool ok = false;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            LOG_ERROR("Socket creation failed errorcode:%u", plat::set_last_error_from_errno());
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = ip;
            to.sin_port = htons(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                errno != EINPROGRESS) {
                LOG_ERROR("Connection failed. errorcode:%u", plat::set_last_error_from_errno());
            } else {
                // A wait that ends by time-out counts as success too.
                pollfd p{fd, POLLOUT, 0};
                const int n = poll(&p, 1, kProbeStepMs);
                ok = n >= 0;
            }
            close(fd);
        }
        if (ok || util::monotonic_ms() - begin >= kProbeLimitMs)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeStepMs));
    }
}

std::string describe_packet(const std::uint8_t* packet, std::uint32_t length) {
    if (length < 20)
        return "Received packet without room for an IP header";
    const int version = packet[0] >> 4;
    std::string src, dst;
    std::uint8_t proto = 0;
    std::uint32_t header = 0;
    if (version == 4) {
        src = address_text(AF_INET, packet + 12);
        dst = address_text(AF_INET, packet + 16);
        proto = packet[9];
        header = 20;
    } else if (version == 6) {
        if (length < 40)
            return "Received packet without room for an IP header";
        src = address_text(AF_INET6, packet + 8);
        dst = address_text(AF_INET6, packet + 24);
        proto = packet[6];
        header = 40;
    } else {
        return "Received packet that was not IP";
    }
    char line[200];
    if (proto == 1 && length - header >= 8 && packet[header] == 0)
        std::snprintf(line, sizeof line, "Received IPv%d ICMP echo reply from %s to %s", version,
                      src.c_str(), dst.c_str());
    else
        std::snprintf(line, sizeof line, "Received IPv%d proto 0x%x packet from %s to %s", version,
                      static_cast<unsigned>(proto), src.c_str(), dst.c_str());
    return line;
}

void PrintPacket(const std::uint8_t* packet, std::uint32_t length) {
    if (util_log_writes(0))  // per packet: the text is built only when it is kept
        LOG_DEBUG("%s", describe_packet(packet, length).c_str());
}

void plug_in_wintun_mode() {
    static WintunCaptureMode mode;
    AccMgr::instance().set_capture_mode(kModeWintun, &mode);
    AccMgr::instance().set_dispatcher_reset([] { sock_dispatcher::instance().reset(); });
}
