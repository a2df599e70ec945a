// A capture mode for the engine's lab runs, plugged in as mode 16 before main
// runs: it sets the machine up the way the adapter modes do, with the real
// pieces (physical adapter choice with the IPv6 switch-off, a TUN link with
// the adapter's address and DNS server, host routes for the relay servers,
// the tunnel routes with their policy routing), and its stop removes them.
// It captures nothing: the stack and the dispatcher are not part of it.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "engine/accmgr.h"
#include "engine/virtualcardimpl.h"
#include "utilities/util/net_text.h"
#include "utilities/util/util_log.h"

namespace {

class LabCaptureMode : public CaptureMode {
public:
    int start(LocalNetRecord& local, const ProcessAccConfigTable&, const ProcessAccConfig&,
              const std::set<std::uint16_t>&, const acc::map_ret_best_line_server& best,
              const model::AreaGameInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (best.empty())
            return -1;
        const acc::ping_entry& first = best.begin()->second;
        if (AccMgr::instance().get_local_ip(first.ip, first.port, local_) != 0) {
            LOG_ERROR("get local ip fail!");
            return -1;
        }
        local = local_;
        tun_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "vestorilatun", IFNAMSIZ - 1);
        if (tun_fd_ < 0 || ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) {
            LOG_ERROR("init vpn error");
            return -1;
        }
        tun_index_ = if_nametoindex(ifr.ifr_name);
        if (set_adapter_address(ifr.ifr_name, "10.6.6.8", "255.255.255.0", "10.6.6.1") != 0 ||
            set_adapter_dns(ifr.ifr_name, "8.8.8.8") != 0) {
            LOG_ERROR("init vpn error");
            return -1;
        }
        for (const auto& [line, entry] : best) {
            hosts_.insert(entry.ip);
            VirtualCardImpl::iSubAddRoute(util::inet_ntoa_string(entry.ip), "255.255.255.255",
                                          local_.if_index, local_.gateway);
        }
        add_tunnel_routes(tun_index_, local_);
        LOG_INFO("vpn start ok");
        return 0;
    }

    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        delete_host_routes(hosts_, local_);
        delete_tunnel_routes(tun_index_);
        if (tun_fd_ >= 0)
            close(tun_fd_);
        tun_fd_ = -1;
    }

private:
    std::mutex mutex_;
    LocalNetRecord local_;
    std::set<std::uint32_t> hosts_;
    std::uint32_t tun_index_ = 0;
    int tun_fd_ = -1;
};

const bool g_plugged_in = [] {
    static LabCaptureMode mode;
    AccMgr::instance().set_capture_mode(kModeWintun, &mode);
    return true;
}();

}  // namespace
