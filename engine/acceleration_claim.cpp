#include "engine/acceleration_claim.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netlink.h"
#include "platform/tun_link.h"
#include "utilities/util/util_log.h"

namespace engine {
namespace {

// What the holder writes into the claim link's alias, before "process P of
// user U".
constexpr char kAliasHead[] = "ove_trin acceleration of ";
constexpr int kPollMs = 100;

std::mutex g_mutex;
int g_fd = -1;     // the claim link's descriptor while this process holds it
std::string g_ns;  // the network namespace it was taken in

// The outcome of one attempt at the claim.
enum class Take {
    kTaken,    // this process holds it now (the descriptor is handed back)
    kHeld,     // another process holds it
    kNotMade,  // this process cannot make it (errno), and nobody holds it
};

// A link that cannot be made: still held when the link exists (seen by
// anyone), else nobody accelerates with the claim here.
Take not_made(int err) {
    const Take take = acceleration_holder().empty() ? Take::kNotMade : Take::kHeld;
    errno = err;
    return take;
}

// Makes the claim link, or attaches to an idle persistent link of the name
// (one an administrator made: the claim goes when this process lets go), and
// names this process in its alias. The link lives while the descriptor does.
Take take_claim(int& fd_out) {
    fd_out = -1;
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return not_made(errno);
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
    std::memcpy(ifr.ifr_name, kAccelerationClaimLink, sizeof kAccelerationClaimLink);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int err = errno;
        close(fd);
        // EBUSY: a live process has the link open. EINVAL: a link of that
        // name that is no plain TUN link, which only a process with the
        // capability can have made: it is held as well. EPERM: this process
        // lacks the capability over the namespace.
        if (err == EBUSY || err == EINVAL) {
            errno = err;
            return Take::kHeld;
        }
        return not_made(err);
    }
    // Root's and root's group's, as every link of ours: a persistent link of
    // the name outlives this process and must not become anyone's to hold.
    // Best effort: while this descriptor is open nobody else can attach.
    (void)plat::guard_tun(fd);
    const unsigned index = if_nametoindex(kAccelerationClaimLink);
    const std::string alias = std::string(kAliasHead) + "process " + std::to_string(getpid()) +
                              " of user " + std::to_string(getuid());
    if (index == 0 || !plat::tun_link_request(RTM_NEWLINK, index, IFLA_IFALIAS, alias)) {
        const int err = index == 0 ? ENODEV : errno;
        close(fd);
        return not_made(err);
    }
    fd_out = fd;
    return Take::kTaken;
}

// The caller holds g_mutex.
bool held_here(const std::string& ns) {
    return g_fd >= 0 && g_ns == ns;
}

// The caller holds g_mutex. A claim of another namespace (a test that moved
// on to a new one) is given up.
void drop_stale(const std::string& ns) {
    if (g_fd >= 0 && g_ns != ns) {
        close(g_fd);
        g_fd = -1;
        g_ns.clear();
    }
}

std::string holder_or_another() {
    std::string who = acceleration_holder();
    return who.empty() ? "another process" : who;
}

// An engine that cannot make the link (it lacks the network capability over
// the namespace, or /dev/net/tun is not open to it) cannot start an adapter
// mode either, which needs that device.
void log_not_made(int err, const char* what) {
    LOG_WARN(
        "the acceleration claim cannot be made here (%s) and nobody holds it: %s goes on "
        "without it",
        std::strerror(err), what);
}

}  // namespace

std::string acceleration_holder() {
    std::vector<plat::LinkEntry> links;
    if (plat::list_links(links) != 0)
        return "another process";
    for (const plat::LinkEntry& link : links) {
        if (link.name != kAccelerationClaimLink)
            continue;
        // The alias is the holder's own word: setting it takes the same
        // capability as making the link. Empty for the moment between the
        // two.
        constexpr std::size_t kHead = sizeof kAliasHead - 1;
        if (link.alias.compare(0, kHead, kAliasHead) == 0 && link.alias.size() > kHead)
            return link.alias.substr(kHead);
        return "another process";
    }
    return "";
}

int claim_acceleration(int wait_ms) {
    const std::string ns = plat::net_namespace_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            drop_stale(ns);
            if (held_here(ns))
                return 0;
            int fd = -1;
            switch (take_claim(fd)) {
                case Take::kTaken:
                    g_fd = fd;
                    g_ns = ns;
                    return 0;
                case Take::kNotMade:
                    log_not_made(errno, "this start");
                    return 0;
                case Take::kHeld:
                    break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    LOG_ERROR(
        "another acceleration runs in this network namespace (%s): this start is refused, "
        "that acceleration goes on",
        holder_or_another().c_str());
    return -1;
}

void release_acceleration() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    g_ns.clear();
}

bool unless_another_accelerates(const char* what, const std::function<void()>& undo) {
    const std::string ns = plat::net_namespace_id();
    std::lock_guard<std::mutex> lock(g_mutex);
    drop_stale(ns);
    if (held_here(ns)) {
        undo();
        return true;
    }
    int fd = -1;
    switch (take_claim(fd)) {
        case Take::kTaken:
            undo();
            close(fd);
            return true;
        case Take::kNotMade:
            log_not_made(errno, what);
            undo();
            return true;
        case Take::kHeld:
            break;
    }
    LOG_INFO(
        "%s skipped: another acceleration runs in this network namespace (%s); its routes, "
        "rules and settings stay",
        what, holder_or_another().c_str());
    return false;
}

}  // namespace engine
