/*
 * Creates and inspects TUN links through /dev/net/tun ioctls and route netlink. exchange sends one
 * request with sequence 1 on a fresh socket and hands each reply to a callback; tun_link_request
 * builds a link message with at most one string attribute, and tun_link_info asks for a link and
 * reads its nested IFLA_LINKINFO data. create_tagged_tun attaches a new link, sets its owner and
 * group, then either makes it persistent and closes the descriptor or keeps it open for the
 * caller, and finally sets its alias, removing the link when that fails.
 */
#include "platform/tun_link.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace plat {

namespace {

// Sends the request (sequence 1) on a route-netlink socket of its own and
// reads the answers until an error or acknowledgement arrives, or `each`
// has what it wanted (true). 0 or the errno.
int exchange(const void* request, std::size_t length,
             const std::function<bool(const nlmsghdr*)>& each) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    int error = EIO;
    if (send(fd, request, length, 0) >= 0) {
        std::vector<char> buffer(65536);
        for (bool done = false; !done;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                // Only replies to this request, which always carries sequence 1, are looked at.
                if (h->nlmsg_seq != 1)
                    continue;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    // An NLMSG_ERROR carries a negative errno, or 0 as an acknowledgement, so
                    // negating it gives 0 on success.
                    error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                    done = true;
                    break;
                }
                // A true answer from `each` ends the exchange as a success without waiting for an
                // acknowledgement.
                if (each(h)) {
                    error = 0;
                    done = true;
                    break;
                }
            }
        }
    } else {
        error = errno;
    }
    close(fd);
    return error;
}

// The attribute `type` among those from `first` for `length` bytes, or null.
const rtattr* find_attribute(const rtattr* first, int length, unsigned short type) {
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        if ((a->rta_type & NLA_TYPE_MASK) == type)
            return a;
    return nullptr;
}

const rtattr* find_nested(const rtattr* outer, unsigned short type) {
    return outer ? find_attribute(static_cast<const rtattr*>(RTA_DATA(outer)),
                                  static_cast<int>(RTA_PAYLOAD(outer)), type)
                 : nullptr;
}

bool read_u32(const rtattr* a, std::uint32_t& out) {
    // A payload shorter than four bytes counts as absent, leaving `out` unchanged.
    if (!a || RTA_PAYLOAD(a) < sizeof out)
        return false;
    std::memcpy(&out, RTA_DATA(a), sizeof out);
    return true;
}

// Reads the TUN details out of one link message.
bool parse_tun_info(const nlmsghdr* h, TunInfo& out) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    const auto* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ifi) +
                                                        NLMSG_ALIGN(sizeof(ifinfomsg)));
    // A message shorter than its headers gives a negative length, and RTA_OK then finds no
    // attributes.
    const int length = static_cast<int>(h->nlmsg_len) - NLMSG_LENGTH(sizeof(ifinfomsg));
    const rtattr* info = find_attribute(first, length, IFLA_LINKINFO);
    const rtattr* kind = find_nested(info, IFLA_INFO_KIND);
    const rtattr* data = find_nested(info, IFLA_INFO_DATA);
    // The kind is compared over at most its payload length; a link with no kind or no info data,
    // whatever its type, ends as EOPNOTSUPP.
    if (!kind ||
        std::strncmp(static_cast<const char*>(RTA_DATA(kind)), "tun", RTA_PAYLOAD(kind)) != 0 ||
        !data) {
        errno = EOPNOTSUPP;
        return false;
    }
    std::uint32_t value = 0;
    if (read_u32(find_nested(data, IFLA_TUN_OWNER), value))
        out.owner = value;
    if (read_u32(find_nested(data, IFLA_TUN_GROUP), value))
        out.group = value;
    if (read_u32(find_nested(data, IFLA_TUN_NUM_QUEUES), value))
        out.queues = value;
    const rtattr* persist = find_nested(data, IFLA_TUN_PERSIST);
    // The persist attribute is a single byte; absent or zero means not persistent.
    out.persistent = persist && RTA_PAYLOAD(persist) >= 1 &&
                     *static_cast<const unsigned char*>(RTA_DATA(persist)) != 0;
    return true;
}

}  // namespace

bool tun_link_request(std::uint16_t type, unsigned index, int attr, const std::string& value) {
    // Sized for the header, the ifinfomsg and one attribute with a spare byte; the zero fill
    // leaves every padding byte zero.
    std::vector<char> msg(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(value.size() + 1), 0);
    auto* nh = reinterpret_cast<nlmsghdr*>(msg.data());
    nh->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer even on success, and that answer is what ends exchange,
    // since the callback below never accepts a message.
    nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nh->nlmsg_seq = 1;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index);
    std::size_t len = NLMSG_LENGTH(sizeof(ifinfomsg));
    // With attr below 0 the bare link message is sent, as the RTM_DELLINK call below does.
    if (attr >= 0) {
        auto* rta = reinterpret_cast<rtattr*>(msg.data() + NLMSG_ALIGN(len));
        rta->rta_type = static_cast<unsigned short>(attr);
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(value.size()));
        std::memcpy(RTA_DATA(rta), value.data(), value.size());
        // For alias "abc": the headers take 32 bytes, rta_len is 4 + 3 = 7, aligned to 8, so 40
        // bytes are sent.
        len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
    }
    nh->nlmsg_len = static_cast<std::uint32_t>(len);
    const int error = exchange(msg.data(), len, [](const nlmsghdr*) { return false; });
    errno = error;
    return error == 0;
}

bool guard_tun(int fd) {
    return ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(kTunOwner)) == 0 &&
           ioctl(fd, TUNSETGROUP, static_cast<unsigned long>(kTunGroup)) == 0;
}

bool tun_link_info(unsigned index, TunInfo& out) {
    out = TunInfo{};
    struct {
        nlmsghdr nh;
        ifinfomsg ifi;
    } request{};
    request.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.nh.nlmsg_type = RTM_GETLINK;
    // No NLM_F_ACK: the RTM_NEWLINK reply settles the exchange, and a missing link comes back as
    // an error reply such as ENODEV.
    request.nh.nlmsg_flags = NLM_F_REQUEST;
    request.nh.nlmsg_seq = 1;
    request.ifi.ifi_family = AF_UNSPEC;
    request.ifi.ifi_index = static_cast<int>(index);
    bool ok = false;
    int parsed = 0;
    const int error = exchange(&request, request.nh.nlmsg_len, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return false;
        ok = parse_tun_info(h, out);
        // The parse errno is kept apart because the exchange itself succeeds once a reply is
        // accepted.
        parsed = ok ? 0 : errno;
        return true;
    });
    errno = error != 0 ? error : parsed;
    return error == 0 && ok;
}

bool create_tagged_tun(const std::string& name, const std::string& alias, unsigned& index,
                       TunStep& failed, int* held, int extra_flags) {
    index = 0;
    failed = TunStep::create;
    if (held)
        *held = -1;
    // IFNAMSIZ counts the terminating NUL; the zeroed ifreq keeps the copied name terminated.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return false;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ifreq ifr{};
    // IFF_TUN_EXCL makes TUNSETIFF fail on a name that already exists instead of attaching to that
    // link.
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | extra_flags);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    int e = 0;
    // Owner and group before anything else can reach the link: until now
    // this descriptor is the only one attached, and a single-queue link takes
    // no second, so no other process has had a moment to attach.
    if (!guard_tun(fd) && !held) {
        e = errno;
        close(fd);  // not persistent yet: the link goes with it
        failed = TunStep::guard;
        errno = e;
        return false;
    }
    failed = TunStep::keep;
    if (!held) {
        const bool persistent = ioctl(fd, TUNSETPERSIST, 1) == 0;
        // errno is saved before close can change it.
        e = errno;
        close(fd);  // a link that is not persistent goes with this descriptor
        fd = -1;
        if (!persistent) {
            errno = e;
            return false;
        }
    }
    // A persistent link still exists after its descriptor is closed, so its index is looked up by
    // name.
    index = if_nametoindex(name.c_str());
    if (index == 0) {
        if (fd >= 0)
            close(fd);
        errno = ENODEV;
        return false;
    }
    failed = TunStep::tag;
    if (!tun_link_request(RTM_NEWLINK, index, IFLA_IFALIAS, alias)) {
        e = errno;
        if (fd >= 0)
            close(fd);  // the link goes with it
        else
            tun_link_request(RTM_DELLINK, index, -1, std::string());
        index = 0;
        errno = e;
        return false;
    }
    // The descriptor goes to the caller only on success; on every failure above it has been
    // closed.
    if (held)
        *held = fd;
    return true;
}

}  // namespace plat
