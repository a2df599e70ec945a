#include "engine/net_sock/local_sender.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/owner_lookup.h"
#include "utilities/util/util_time.h"

namespace {

// The inode of the UDP socket the kernel would deliver a datagram from
// `from` to `to` on; 0 when none.
std::uint64_t udp_socket_inode(const sockaddr_in& from, const sockaddr_in& to) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return 0;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_UDP;
    msg.req.idiag_states = ~0u;
    // The UDP lookup takes the source as the datagram's sender.
    msg.req.id.idiag_src[0] = from.sin_addr.s_addr;
    msg.req.id.idiag_sport = from.sin_port;
    msg.req.id.idiag_dst[0] = to.sin_addr.s_addr;
    msg.req.id.idiag_dport = to.sin_port;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::uint64_t inode = 0;
    if (send(fd, &msg, sizeof(msg), 0) == static_cast<ssize_t>(sizeof(msg))) {
        alignas(nlmsghdr) char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Only a socket bound at the receiving end's own port counts.
            if (m->id.idiag_sport == to.sin_port)
                inode = m->idiag_inode;
        }
    }
    close(fd);
    return inode;
}

}  // namespace

bool udp_sender_is_own_socket(const sockaddr_in& sender, const sockaddr_in& listener) {
    // The socket sits at `sender`: a datagram from the listener to it finds it.
    std::uint64_t inode = udp_socket_inode(listener, sender);
    return inode != 0 && plat::process_holds_socket(getpid(), inode);
}

bool OwnSenderCheck::allowed(const sockaddr_in& sender, const sockaddr_in& listener) {
    const std::int64_t now = util::monotonic_ms();
    if (known_ && sender.sin_addr.s_addr == ip_ && sender.sin_port == port_) {
        if (now - checked_at_ < kOwnSenderRecheckMs)
            return true;
        if (udp_socket_inode(listener, sender) == inode_) {
            checked_at_ = now;
            return true;
        }
        known_ = false;
    }
    // The socket sits at `sender`: a datagram from the listener to it finds it.
    const std::uint64_t inode = udp_socket_inode(listener, sender);
    if (inode == 0 || !plat::process_holds_socket(getpid(), inode))
        return false;
    known_ = true;
    ip_ = sender.sin_addr.s_addr;
    port_ = sender.sin_port;
    inode_ = inode;
    checked_at_ = now;
    return true;
}
