/*
 * Tells whether a UDP sender is a socket of this process: the kernel gives the inode of the socket
 * at the sender's address, and this process's descriptors are searched for it.
 */
#include "engine/net_sock/local_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/owner_lookup.h"
#include "utilities/util/util_time.h"

namespace {

// The socket sits at `sender`: a datagram from the listener to it finds it.
std::uint64_t sender_socket_inode(const sockaddr_in& sender, const sockaddr_in& listener) {
    return plat::exact_socket_inode(IPPROTO_UDP, sender, listener);
}

}  // namespace

bool udp_sender_is_own_socket(const sockaddr_in& sender, const sockaddr_in& listener) {
    const std::uint64_t inode = sender_socket_inode(sender, listener);
    return inode != 0 && plat::process_holds_socket(getpid(), inode);
}

bool OwnSenderCheck::allowed(const sockaddr_in& sender, const sockaddr_in& listener) {
    const std::int64_t now = util::monotonic_ms();
    if (known_ && sender.sin_addr.s_addr == ip_ && sender.sin_port == port_) {
        // Checked at 5000 ms, this sender passes unasked at 5600; at 6200 the kernel is asked
        // again for its inode.
        if (now - checked_at_ < kOwnSenderRecheckMs)
            return true;
        if (sender_socket_inode(sender, listener) == inode_) {
            checked_at_ = now;
            return true;
        }
        // Another socket, or none, now sits at that address; the full check below decides.
        known_ = false;
    }
    const std::uint64_t inode = sender_socket_inode(sender, listener);
    // A refused sender leaves the cached one in place.
    if (inode == 0 || !plat::process_holds_socket(getpid(), inode))
        return false;
    known_ = true;
    ip_ = sender.sin_addr.s_addr;
    port_ = sender.sin_port;
    inode_ = inode;
    checked_at_ = now;
    return true;
}
