// Owners of TCP and UDP endpoints: the kernel's socket table through
// NETLINK_SOCK_DIAG gives a socket's inode and uid, and /proc/PID/fd gives the
// process that holds that inode.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace plat {

// How find_socket may widen its match. Exact matches are always preferred.
enum SocketMatch : unsigned {
    kMatchExact = 0,
    // A socket bound to the unspecified address (0.0.0.0 or ::) on the local
    // port matches any local address.
    kMatchWildcardLocal = 1,
    // With a remote end given, an unconnected socket (remote port 0) matches too.
    kMatchUnconnected = 2,
};

struct SocketIdentity {
    std::uint64_t inode = 0;
    uid_t uid = 0;
    int family = 0;  // AF_INET or AF_INET6: the table the socket was found in
    int state = 0;   // the kernel's TCP state number (UDP: 7 unconnected, 1 connected)
    unsigned bound_interface = 0;  // the link it is bound to (SO_BINDTODEVICE); 0 none
};

// Finds the socket of `protocol` (IPPROTO_TCP or IPPROTO_UDP), in any state,
// whose local end is `local` and, when `remote` is not null, whose remote end
// is `remote`. Both are sockaddr_in or sockaddr_in6 (ports and addresses in
// network order). An IPv4 endpoint is looked for in the IPv4 table and, as
// ::ffff:a.b.c.d, in the IPv6 table (dual-stack sockets); an IPv6 endpoint in
// the IPv6 table only. The kernel filters by port; addresses are compared here.
// Sockets without an inode (TCP time-wait) are never returned.
// Returns 0 and fills *out; kErrorNotFound when no socket matches;
// kErrorInvalidParameter for a bad protocol or address; otherwise the error
// value of the failed netlink call. The last error is set on failure.
std::uint32_t find_socket(int protocol, const sockaddr* local, const sockaddr* remote,
                          unsigned match, SocketIdentity* out);

// Asks the kernel for the one IPv4 socket of `protocol` that holds the pair
// of endpoints (network order): a single look-up by the addresses, not a walk
// of the table, so it costs the same however many sockets exist.
// TCP: the connection whose local end is `local` and remote end is `remote`,
// exactly (the kernel's fall-back to a listening socket is not taken).
// UDP: the socket that receives a datagram sent from `remote` to `local`:
// bound to local's port on local's address or on 0.0.0.0, connected to
// `remote` or unconnected.
// `interface`: the index of the link the packet went out of (an adapter), 0
// for none. The kernel passes over sockets bound to a link (SO_BINDTODEVICE)
// unless the request names that link; named, a socket bound to it ranks
// above the unbound ones, so it is the one found where it shares the
// endpoint with them.
// 1 found (*out filled when not null), 0 none (a TCP socket in time-wait has
// no inode and counts as none), -1 when the kernel cannot be asked.
int exact_socket(int protocol, const sockaddr_in& local, const sockaddr_in& remote,
                 SocketIdentity* out = nullptr, unsigned interface = 0);

// Every UDP socket that may have sent a datagram from `local` (network
// order) out of link `interface`: every socket on local's port, whatever
// address it is bound or connected to (IP_PKTINFO chooses another source
// address, and sendto a connected socket another destination), IPv4 or IPv6
// and not IPv6-only, bound to `interface` or to no link (with `interface`
// 0: to any). Sockets that share a port (SO_REUSEADDR, which sockets of
// different users may set both) are all named: the kernel keeps no record
// of which one sent a datagram. Two port-filtered dumps, of the IPv4 and the
// IPv6 table. 0 with the list in *out; -1 when the kernel cannot be asked.
int udp_senders(const sockaddr_in& local, unsigned interface, std::vector<SocketIdentity>* out);

// The inode of exact_socket's answer; 0 when none or when it cannot be asked.
std::uint64_t exact_socket_inode(int protocol, const sockaddr_in& local, const sockaddr_in& remote);

// The process holding socket `inode` in its descriptor table ("socket:[N]" in
// /proc/PID/fd), trying the pids of `try_first` in order before scanning every
// process. 0 when no readable process holds it (another user's processes are
// unreadable without privileges). When several processes share the socket,
// the first found is returned.
pid_t find_socket_owner(std::uint64_t inode, const std::vector<pid_t>& try_first = {});

// The same, trying first the pids of `try_first`, then the processes whose
// /proc entry belongs to `uid` (the socket's owner as the kernel's table gives
// it, usually the process's own user), then this process, and only then every
// other process. The uid's processes are searched through one table of their
// socket descriptors shared by every caller: a look-up whose socket the
// table does not hold waits for a walk of /proc started after it asked (one
// walk serves every look-up waiting meanwhile, so a burst of new flows costs
// a walk or two, not one each), and every answer is checked against the
// descriptor's link. *descriptor (when not null) is the descriptor number
// where the shared table found it, else -1. Safe on any number of threads.
pid_t find_socket_owner(std::uint64_t inode, uid_t uid, const std::vector<pid_t>& try_first,
                        int* descriptor = nullptr);

// True when process `pid` holds socket `inode`; false when it does not or its
// descriptor table cannot be read.
bool process_holds_socket(pid_t pid, std::uint64_t inode);

// A socket that may have sent an ICMP echo request: the kernel keeps no
// table by which one echo leads to one socket, so every socket able to have
// written it is named.
struct EchoSender {
    std::uint64_t inode = 0;
    uid_t uid = 0;
    bool raw = false;  // a raw socket (any identifier), else a datagram "ping" socket
    bool own = false;  // a raw socket of this process (open_own_raw_socket)
};

// The sockets of the calling thread's network namespace that may have sent
// an echo request from `source` (network order) with identifier `ident`
// (host order): the datagram ICMP socket whose identifier is `ident`, and
// every raw socket of IPPROTO_ICMP bound to `source` or to no address and of
// IPPROTO_RAW (which writes whole packets), read from the namespace's
// net/icmp and net/raw tables; raw sockets this process opened with
// open_own_raw_socket are marked `own`. 0 with the list in *out (possibly
// empty); -1 when a table cannot be read (the last error set). The calling
// thread keeps the two tables open between calls.
int echo_senders(std::uint32_t source, std::uint16_t ident, std::vector<EchoSender>* out);

// An IPv4 raw socket of `protocol` (SOCK_CLOEXEC), recorded as this
// process's own for echo_senders from before it exists in any table; close
// it with close_own_raw_socket. -1 with the last error set.
int open_own_raw_socket(int protocol);
void close_own_raw_socket(int fd);

// How many walks of /proc the owner look-ups of a uid (find_socket_owner
// with a uid) have made in this process: concurrent look-ups share one.
std::uint64_t shared_owner_walks();

}  // namespace plat
