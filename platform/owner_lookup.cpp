#include "platform/owner_lookup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win_errors.h"

namespace plat {
namespace {

// An endpoint in the IPv6 form (IPv4 as ::ffff:a.b.c.d), port in host order.
struct Endpoint {
    unsigned char addr[16] = {};
    std::uint16_t port = 0;
    bool v4 = false;
};

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool to_endpoint(const sockaddr* sa, Endpoint* ep) {
    if (!sa)
        return false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(ep->addr, kMappedPrefix, 12);
        std::memcpy(ep->addr + 12, &in->sin_addr, 4);
        ep->port = ntohs(in->sin_port);
        ep->v4 = true;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(ep->addr, &in6->sin6_addr, 16);
        ep->port = ntohs(in6->sin6_port);
        ep->v4 = std::memcmp(ep->addr, kMappedPrefix, 12) == 0;
        return true;
    }
    return false;
}

// The kernel's address words of a table entry, in the IPv6 form.
void entry_address(int family, const __be32 words[4], unsigned char out[16]) {
    if (family == AF_INET) {
        std::memcpy(out, kMappedPrefix, 12);
        std::memcpy(out + 12, words, 4);
    } else {
        std::memcpy(out, words, 16);
    }
}

// The unspecified address: :: always (a dual-stack socket takes IPv4 too),
// 0.0.0.0 only for an IPv4 endpoint.
bool is_unspecified(const unsigned char addr[16], bool v4) {
    static const unsigned char zero[16] = {};
    if (std::memcmp(addr, zero, 16) == 0)
        return true;
    return v4 && std::memcmp(addr, kMappedPrefix, 12) == 0 && std::memcmp(addr + 12, zero, 4) == 0;
}

SocketIdentity identity_of(const inet_diag_msg& entry) {
    SocketIdentity id;
    id.inode = entry.idiag_inode;
    id.uid = entry.idiag_uid;
    id.family = entry.idiag_family;
    id.state = entry.idiag_state;
    id.bound_interface = entry.id.idiag_if;
    return id;
}

// How well an entry matches: 0 none, higher is better.
int rank_entry(const inet_diag_msg& msg, const Endpoint& local, const Endpoint* remote,
               unsigned match) {
    if (msg.idiag_inode == 0)
        return 0;
    unsigned char src[16], dst[16];
    entry_address(msg.idiag_family, msg.id.idiag_src, src);
    entry_address(msg.idiag_family, msg.id.idiag_dst, dst);
    if (ntohs(msg.id.idiag_sport) != local.port)
        return 0;
    int score = 1;
    if (std::memcmp(src, local.addr, 16) == 0) {
        score += 2;
    } else if (!(match & kMatchWildcardLocal) || !is_unspecified(src, local.v4)) {
        return 0;
    }
    if (remote) {
        const std::uint16_t dport = ntohs(msg.id.idiag_dport);
        if (dport == remote->port && std::memcmp(dst, remote->addr, 16) == 0) {
            score += 4;
        } else if (!(match & kMatchUnconnected) || dport != 0) {
            return 0;
        }
    }
    return score;
}

// Appends one host condition on port (any address) to the filter program.
void append_port_condition(std::vector<unsigned char>* prog, std::uint8_t code, int port,
                           int remaining_after) {
    const int op_len = static_cast<int>(sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond));
    inet_diag_bc_op op{};
    op.code = code;
    op.yes = static_cast<unsigned char>(op_len);
    // Jumping 4 bytes past the end of the program rejects the socket.
    op.no = static_cast<unsigned short>(op_len + remaining_after + 4);
    inet_diag_hostcond cond{};
    cond.family = AF_UNSPEC;
    cond.prefix_len = 0;
    cond.port = port;
    const auto* a = reinterpret_cast<const unsigned char*>(&op);
    prog->insert(prog->end(), a, a + sizeof(op));
    const auto* c = reinterpret_cast<const unsigned char*>(&cond);
    prog->insert(prog->end(), c, c + sizeof(cond));
}

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ >= 0) {
            timeval tv{2, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
    }
    ~NetlinkSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// True when a whole netlink message starts at h, within the `left` bytes
// received from h on (NLMSG_OK with an unsigned count).
bool message_fits(const nlmsghdr* h, std::size_t left) {
    return h != nullptr && left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= left;
}

// The message after h, with `left` reduced by h's aligned length; nullptr when
// nothing follows within the bytes received.
nlmsghdr* next_message(nlmsghdr* h, std::size_t* left) {
    const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= *left) {
        *left = 0;
        return nullptr;
    }
    *left -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

// Dumps one table of `protocol` filtered by local's port (and remote's, when
// remote is given and unconnected sockets are not wanted) and hands every
// entry with its message to `visit`. Returns 0 or an error value.
std::uint32_t dump_table(int family, int protocol, const Endpoint& local, const Endpoint* remote,
                         unsigned match,
                         const std::function<void(const inet_diag_msg&, const nlmsghdr&)>& visit) {
    NetlinkSocket nl;
    if (nl.fd() < 0)
        return set_last_error_from_errno();

    std::vector<unsigned char> prog;
    const bool filter_remote = remote && !(match & kMatchUnconnected);
    // The UDP table's dump compares the request's ports itself, before it
    // does anything else with a socket: cheaper than a filter program, which
    // the TCP tables need.
    const bool ports_in_request = protocol == IPPROTO_UDP;
    if (!ports_in_request) {
        const int op_len = static_cast<int>(sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond));
        append_port_condition(&prog, INET_DIAG_BC_S_COND, local.port, filter_remote ? op_len : 0);
        if (filter_remote)
            append_port_condition(&prog, INET_DIAG_BC_D_COND, remote->port, 0);
    }

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } head{};
    rtattr attr{};
    attr.rta_type = INET_DIAG_REQ_BYTECODE;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(prog.size()));

    static std::uint32_t seq_counter = 0;
    const std::uint32_t seq = __atomic_add_fetch(&seq_counter, 1, __ATOMIC_RELAXED);
    head.nlh.nlmsg_len =
        static_cast<std::uint32_t>(sizeof(head) + (prog.empty() ? 0 : RTA_SPACE(prog.size())));
    head.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    head.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    head.nlh.nlmsg_seq = seq;
    head.req.sdiag_family = static_cast<std::uint8_t>(family);
    head.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    head.req.idiag_states = ~0u;
    head.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    head.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (ports_in_request) {
        head.req.id.idiag_sport = htons(local.port);
        if (filter_remote)
            head.req.id.idiag_dport = htons(remote->port);
    }

    std::vector<unsigned char> msg(head.nlh.nlmsg_len, 0);
    std::memcpy(msg.data(), &head, sizeof(head));
    if (!prog.empty()) {
        std::memcpy(msg.data() + sizeof(head), &attr, sizeof(attr));
        std::memcpy(msg.data() + sizeof(head) + RTA_LENGTH(0), prog.data(), prog.size());
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(nl.fd(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(msg.size()))
        return set_last_error_from_errno();

    // On the heap: this runs on flow threads, whose stacks stay small.
    constexpr std::size_t kReceiveBytes = 32768;
    std::unique_ptr<nlmsghdr[]> storage(new nlmsghdr[kReceiveBytes / sizeof(nlmsghdr)]);
    char* const buf = reinterpret_cast<char*>(storage.get());
    for (;;) {
        ssize_t n = recv(nl.fd(), buf, kReceiveBytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? (set_last_error(kErrorNoMoreItems), kErrorNoMoreItems)
                          : set_last_error_from_errno();
        std::size_t left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); message_fits(h, left);
             h = next_message(h, &left)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error != 0) {
                    // A family the kernel does not offer (no IPv6) holds no socket.
                    if (-err->error == ENOENT || -err->error == EAFNOSUPPORT)
                        return 0;
                    errno = -err->error;
                    return set_last_error_from_errno();
                }
                continue;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), *h);
        }
    }
}

bool parse_pid(const char* name, pid_t* pid) {
    if (*name < '1' || *name > '9')
        return false;
    char* end = nullptr;
    long v = std::strtol(name, &end, 10);
    if (!end || *end != '\0')
        return false;
    *pid = static_cast<pid_t>(v);
    return true;
}

}  // namespace

std::uint32_t find_socket(int protocol, const sockaddr* local, const sockaddr* remote,
                          unsigned match, SocketIdentity* out) {
    Endpoint l, r;
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || !out || !to_endpoint(local, &l) ||
        (remote && !to_endpoint(remote, &r)) || (remote && r.v4 != l.v4)) {
        set_last_error(kErrorInvalidParameter);
        return kErrorInvalidParameter;
    }
    *out = SocketIdentity{};
    int best_rank = 0;
    SocketIdentity best;
    const Endpoint* const rp = remote ? &r : nullptr;
    const auto keep_best = [&](const inet_diag_msg& entry, const nlmsghdr&) {
        const int rank = rank_entry(entry, l, rp, match);
        if (rank > best_rank) {
            best_rank = rank;
            best = identity_of(entry);
        }
    };
    if (l.v4) {
        if (std::uint32_t err = dump_table(AF_INET, protocol, l, rp, match, keep_best))
            return err;
    }
    if (std::uint32_t err = dump_table(AF_INET6, protocol, l, rp, match, keep_best))
        return err;
    if (best_rank == 0) {
        set_last_error(kErrorNotFound);
        return kErrorNotFound;
    }
    *out = best;
    return 0;
}

int exact_socket(int protocol, const sockaddr_in& local, const sockaddr_in& remote,
                 SocketIdentity* out, unsigned interface) {
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
        return -1;
    NetlinkSocket nl;
    if (nl.fd() < 0)
        return -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } ask{};
    static std::uint32_t seq_counter = 0;
    const std::uint32_t seq = __atomic_add_fetch(&seq_counter, 1, __ATOMIC_RELAXED);
    ask.nlh.nlmsg_len = sizeof(ask);
    ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.nlh.nlmsg_flags = NLM_F_REQUEST;
    ask.nlh.nlmsg_seq = seq;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    ask.req.idiag_states = ~0u;
    // The kernel reads the request's ends the other way round for UDP: there
    // it looks up the receiver of a datagram from the source to the
    // destination.
    const sockaddr_in& src = protocol == IPPROTO_TCP ? local : remote;
    const sockaddr_in& dst = protocol == IPPROTO_TCP ? remote : local;
    ask.req.id.idiag_src[0] = src.sin_addr.s_addr;
    ask.req.id.idiag_sport = src.sin_port;
    ask.req.id.idiag_dst[0] = dst.sin_addr.s_addr;
    ask.req.id.idiag_dport = dst.sin_port;
    // The link the packet came out of: the kernel's look-up passes over
    // sockets bound to a link unless the request names that link, and then
    // ranks them above unbound ones, as it does for what arrives there.
    ask.req.id.idiag_if = interface;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(nl.fd(), &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof(ask)))
        return -1;
    // One answer: an entry without extensions, or an error carrying the
    // request back; both a few hundred bytes at most.
    alignas(nlmsghdr) char buf[2048];
    ssize_t n;
    do {
        n = recv(nl.fd(), buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); message_fits(h, left);
         h = next_message(h, &left)) {
        if (h->nlmsg_seq != seq)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return -1;
            return -err->error == ENOENT ? 0 : -1;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        const inet_diag_sockid& id = entry->id;
        bool match = id.idiag_sport == local.sin_port && entry->idiag_inode != 0;
        if (protocol == IPPROTO_TCP)
            match = match && id.idiag_dport == remote.sin_port &&
                    id.idiag_src[0] == local.sin_addr.s_addr &&
                    id.idiag_dst[0] == remote.sin_addr.s_addr;
        if (!match)
            return 0;
        if (out)
            *out = identity_of(*entry);
        return 1;
    }
    return 0;
}

int udp_senders(const sockaddr_in& local, unsigned interface, std::vector<SocketIdentity>* out) {
    out->clear();
    Endpoint l;
    to_endpoint(reinterpret_cast<const sockaddr*>(&local), &l);
    const auto keep_senders = [&](const inet_diag_msg& entry, const nlmsghdr& h) {
        // Whatever address it is bound or connected to: a socket may send
        // from another source address (IP_PKTINFO) and to any destination
        // (sendto on a connected UDP socket), but always from its port.
        if (entry.idiag_inode == 0 || ntohs(entry.id.idiag_sport) != l.port)
            return;
        // A socket bound to another link sends nothing out of this one.
        if (interface != 0 && entry.id.idiag_if != 0 && entry.id.idiag_if != interface)
            return;
        if (entry.idiag_family == AF_INET6) {
            // An IPv6-only socket sends no IPv4 (the kernel says so for each
            // IPv6 socket; one it does not say for counts).
            const std::size_t head = NLMSG_LENGTH(sizeof(inet_diag_msg));
            std::size_t left = h.nlmsg_len - head;
            for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&h) +
                                                           NLMSG_ALIGN(head));
                 RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1 &&
                    *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0)
                    return;
            }
        }
        out->push_back(identity_of(entry));
    };
    if (dump_table(AF_INET, IPPROTO_UDP, l, nullptr, kMatchExact, keep_senders) != 0 ||
        dump_table(AF_INET6, IPPROTO_UDP, l, nullptr, kMatchExact, keep_senders) != 0) {
        out->clear();
        return -1;
    }
    return 0;
}

std::uint64_t exact_socket_inode(int protocol, const sockaddr_in& local,
                                 const sockaddr_in& remote) {
    SocketIdentity id;
    return exact_socket(protocol, local, remote, &id) == 1 ? id.inode : 0;
}

namespace {

// The descriptors each process had at its last search. A new socket is
// almost always on a descriptor that did not exist then (a process holding
// many flows opens each on a new number), so those are read first, and a
// search in a process with a thousand open sockets reads one or two links
// instead of all of them. Only an order: every descriptor is still read
// before a process is said not to hold a socket, so a stale entry (a pid
// reused, a number closed and opened again) costs time, never an answer.
class SeenDescriptors {
public:
    // Moves the numbers not seen at pid's last search to the front of fds,
    // highest first, and remembers fds as pid's numbers now.
    void order_and_remember(pid_t pid, std::vector<int>* fds) {
        std::vector<int> sorted = *fds;
        std::sort(sorted.begin(), sorted.end());
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = seen_.find(pid);
        if (it != seen_.end()) {
            const std::vector<int>& before = it->second;
            const auto fresh_end = std::partition(fds->begin(), fds->end(), [&](int fd) {
                return !std::binary_search(before.begin(), before.end(), fd);
            });
            std::sort(fds->begin(), fresh_end, std::greater<int>());
        } else if (seen_.size() >= kMaxProcesses) {
            seen_.clear();  // ended processes are never told apart here
        }
        seen_[pid] = std::move(sorted);
    }

private:
    static constexpr std::size_t kMaxProcesses = 2048;
    std::mutex mutex_;
    std::unordered_map<pid_t, std::vector<int>> seen_;
};

SeenDescriptors& seen_descriptors() {
    static SeenDescriptors* const seen = new SeenDescriptors();
    return *seen;
}

}  // namespace

bool process_holds_socket(pid_t pid, std::uint64_t inode) {
    if (pid <= 0)
        return false;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dir_path.c_str());
    if (!dir)
        return false;
    std::vector<int> fds;
    while (dirent* ent = readdir(dir)) {
        pid_t number = 0;
        if (ent->d_name[0] == '0' && ent->d_name[1] == '\0')
            fds.push_back(0);
        else if (parse_pid(ent->d_name, &number))
            fds.push_back(static_cast<int>(number));
    }
    seen_descriptors().order_and_remember(pid, &fds);
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    for (int fd : fds) {
        char name[16];
        std::snprintf(name, sizeof(name), "%d", fd);
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), name, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        if (static_cast<std::size_t>(n) == want.size() &&
            std::memcmp(target, want.data(), n) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

namespace {

// The socket descriptors of one user's processes, read by one walk of /proc:
// inode -> (pid, descriptor number). Flows opened together (a program's
// burst of connections) all miss a new process's sockets at once; instead
// of each walking every descriptor table of the user, they share a walk: a
// look-up that misses waits for a walk started after it asked (one running
// already may have passed the process) and reads the answer from it. The
// table is a hint only: every answer is checked by reading the descriptor's
// link, so a closed socket or a reused number costs a look-up, never a wrong
// answer.
class SharedSocketTable {
public:
    // The holder of inode as the table stands, checked; 0 when the table
    // has none that still holds it. *descriptor (when not null) its number.
    pid_t cached(std::uint64_t inode, uid_t uid, int* descriptor) {
        std::unique_lock<std::mutex> lock(mutex_);
        return checked_entry(tables_[uid], inode, lock, descriptor);
    }

    // The holder of inode among the processes whose /proc entry is uid's;
    // 0 when none holds it.
    pid_t find(std::uint64_t inode, uid_t uid, int* descriptor) {
        std::unique_lock<std::mutex> lock(mutex_);
        Table& t = tables_[uid];
        // A walk that starts from now on sees the socket, which exists; the
        // one running may have passed its process already.
        const std::uint64_t needed = t.started + 1;
        for (;;) {
            // Each walk that ends may hold it (flows opened together are
            // mostly all in the first walk after them).
            if (pid_t pid = checked_entry(t, inode, lock, descriptor))
                return pid;
            if (t.done >= needed)
                return 0;
            if (!t.walking) {
                t.walking = true;
                ++t.started;
                lock.unlock();
                std::unordered_map<std::uint64_t, Where> fresh = walk(uid);
                lock.lock();
                t.entries = std::move(fresh);
                t.walking = false;
                ++t.done;
                ++walks_;
                walked_.notify_all();
                continue;
            }
            walked_.wait(lock);
        }
    }

    std::uint64_t walks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return walks_;
    }

private:
    struct Where {
        pid_t pid;
        int fd;
    };
    struct Table {
        std::unordered_map<std::uint64_t, Where> entries;
        std::uint64_t started = 0;  // walks started
        std::uint64_t done = 0;     // walks ended (in order: one at a time)
        bool walking = false;
    };

    // The entry for inode when its descriptor still links to it; the lock is
    // held on entry and on return, released for the link read.
    pid_t checked_entry(Table& t, std::uint64_t inode, std::unique_lock<std::mutex>& lock,
                        int* descriptor) {
        auto it = t.entries.find(inode);
        if (it == t.entries.end())
            return 0;
        const Where w = it->second;
        lock.unlock();
        const bool holds = descriptor_links_to(w.pid, w.fd, inode);
        lock.lock();
        if (!holds)
            return 0;
        if (descriptor)
            *descriptor = w.fd;
        return w.pid;
    }

    static bool descriptor_links_to(pid_t pid, int fd, std::uint64_t inode) {
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/fd/%d", static_cast<int>(pid), fd);
        char target[64];
        const ssize_t n = readlink(path, target, sizeof(target));
        char want[40];
        const int w = std::snprintf(want, sizeof(want), "socket:[%llu]",
                                    static_cast<unsigned long long>(inode));
        return n == w && std::memcmp(target, want, static_cast<std::size_t>(n)) == 0;
    }

    // Every socket descriptor of the processes whose /proc entry is uid's,
    // this process's own aside (an engine holds thousands in a burst; the
    // caller reads its own table last).
    static std::unordered_map<std::uint64_t, Where> walk(uid_t uid) {
        std::unordered_map<std::uint64_t, Where> out;
        const pid_t self = getpid();
        DIR* proc = opendir("/proc");
        if (!proc)
            return out;
        while (dirent* ent = readdir(proc)) {
            pid_t pid = 0;
            if (!parse_pid(ent->d_name, &pid) || pid == self)
                continue;
            struct stat st {};
            if (fstatat(dirfd(proc), ent->d_name, &st, 0) != 0 || st.st_uid != uid)
                continue;
            char dir_path[48];
            std::snprintf(dir_path, sizeof(dir_path), "%s/fd", ent->d_name);
            const int dfd = openat(dirfd(proc), dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0)
                continue;
            DIR* fds = fdopendir(dfd);
            if (!fds) {
                close(dfd);
                continue;
            }
            while (dirent* f = readdir(fds)) {
                pid_t number = 0;
                int fd = -1;
                if (f->d_name[0] == '0' && f->d_name[1] == '\0')
                    fd = 0;
                else if (parse_pid(f->d_name, &number))
                    fd = static_cast<int>(number);
                if (fd < 0 || f->d_type != DT_LNK)
                    continue;
                char target[64];
                const ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof(target) - 1);
                if (n <= 9 || std::memcmp(target, "socket:[", 8) != 0)
                    continue;
                target[n] = '\0';
                const std::uint64_t inode = std::strtoull(target + 8, nullptr, 10);
                if (inode != 0)
                    out.emplace(inode, Where{pid, fd});
            }
            closedir(fds);
        }
        closedir(proc);
        return out;
    }

    std::mutex mutex_;
    std::condition_variable walked_;
    std::unordered_map<uid_t, Table> tables_;
    std::uint64_t walks_ = 0;
};

SharedSocketTable& shared_socket_table() {
    static SharedSocketTable* const table = new SharedSocketTable();
    return *table;
}

// Tries the pids of try_first, then scans /proc. With a preferred uid, the
// shared table's answer is taken first, and the processes of that uid are
// searched by the shared walk after try_first; then this process, and only
// then every other process.
pid_t scan_for_socket_owner(std::uint64_t inode, const uid_t* preferred_uid,
                            const std::vector<pid_t>& try_first, int* descriptor) {
    if (descriptor)
        *descriptor = -1;
    if (inode == 0)
        return 0;
    if (preferred_uid) {
        if (pid_t owner = shared_socket_table().cached(inode, *preferred_uid, descriptor))
            return owner;
    }
    for (pid_t pid : try_first) {
        if (process_holds_socket(pid, inode))
            return pid;
    }
    if (preferred_uid) {
        if (pid_t owner = shared_socket_table().find(inode, *preferred_uid, descriptor))
            return owner;
        if (std::find(try_first.begin(), try_first.end(), getpid()) == try_first.end() &&
            process_holds_socket(getpid(), inode))
            return getpid();
    }
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    pid_t owner = 0;
    while (dirent* ent = readdir(proc)) {
        pid_t pid = 0;
        if (!parse_pid(ent->d_name, &pid))
            continue;
        if (std::find(try_first.begin(), try_first.end(), pid) != try_first.end())
            continue;
        if (preferred_uid) {
            struct stat st {};
            if (fstatat(dirfd(proc), ent->d_name, &st, 0) != 0)
                continue;  // gone
            if (st.st_uid == *preferred_uid)
                continue;  // walked above, or this process
        }
        if (process_holds_socket(pid, inode)) {
            owner = pid;
            break;
        }
    }
    closedir(proc);
    return owner;
}

}  // namespace

pid_t find_socket_owner(std::uint64_t inode, const std::vector<pid_t>& try_first) {
    return scan_for_socket_owner(inode, nullptr, try_first, nullptr);
}

pid_t find_socket_owner(std::uint64_t inode, uid_t uid, const std::vector<pid_t>& try_first,
                        int* descriptor) {
    return scan_for_socket_owner(inode, &uid, try_first, descriptor);
}

std::uint64_t shared_owner_walks() {
    return shared_socket_table().walks();
}

namespace {

// Raw sockets this process opened: an echo request written by one of them
// never comes through the adapter, so they are told apart before anything
// is counted. A socket is recorded while the lock is held from its creation
// on, and the socket tables are read under the same lock, so no table shows
// one of them unrecorded. A closed one stays recorded for a minute (socket
// inodes are not reused that soon): a table read just before its close
// still names it.
struct OwnRawSockets {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::int64_t> closed_ms;  // inode -> when closed, 0 open
};

OwnRawSockets& own_raw_sockets() {
    static OwnRawSockets* const own = new OwnRawSockets();
    return *own;
}

std::int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// One of the namespace's socket tables, kept open by the thread that reads it
// and read again from its start each time (the file is the namespace's as
// the thread saw it when it opened it, so it is opened again when the thread
// is in another namespace since).
class NetTable {
public:
    explicit NetTable(const char* name) : name_(name) {}
    ~NetTable() {
        if (fd_ >= 0)
            close(fd_);
    }
    NetTable(const NetTable&) = delete;
    NetTable& operator=(const NetTable&) = delete;

    // The whole table's text in *text; false with the last error set.
    bool read(std::uint64_t netns, std::string* text) {
        if (fd_ < 0 || netns != netns_) {
            if (fd_ >= 0)
                close(fd_);
            const std::string path = std::string("/proc/thread-self/net/") + name_;
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                set_last_error_from_errno();
                return false;
            }
            netns_ = netns;
        } else if (lseek(fd_, 0, SEEK_SET) != 0) {
            set_last_error_from_errno();
            return false;
        }
        text->clear();
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                set_last_error_from_errno();
                close(fd_);
                fd_ = -1;
                return false;
            }
            if (n == 0)
                return true;
            text->append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    const char* name_;
    int fd_ = -1;
    std::uint64_t netns_ = 0;
};

// The calling thread's network namespace (its inode); 0 when unknown.
std::uint64_t thread_netns() {
    struct stat st {};
    return stat("/proc/thread-self/ns/net", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

struct TableRow {
    std::uint32_t address = 0;  // as printed: the word as it lies in memory
    unsigned port = 0;          // the raw table: the protocol
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// Rows of a net/icmp or net/raw text: "sl: ADDR:PORT REM:PORT st tx:rx
// tr:when retrnsmt uid timeout inode ...".
void parse_inet_table(const std::string& text, std::vector<TableRow>* rows) {
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t begin = at + 1;
        at = text.find('\n', begin);
        const std::size_t end = at == std::string::npos ? text.size() : at;
        const char* p = text.data() + begin;
        const char* const stop = text.data() + end;
        // Fields split at blanks; the ones wanted are 1, 7 and 9.
        const char* field[10] = {};
        int count = 0;
        while (p < stop && count < 10) {
            while (p < stop && (*p == ' ' || *p == '\t'))
                ++p;
            if (p == stop)
                break;
            field[count++] = p;
            while (p < stop && *p != ' ' && *p != '\t')
                ++p;
        }
        if (count < 10)
            continue;
        char* next = nullptr;
        TableRow row;
        row.address = static_cast<std::uint32_t>(std::strtoul(field[1], &next, 16));
        if (next != field[1] + 8 || *next != ':')
            continue;
        row.port = static_cast<unsigned>(std::strtoul(next + 1, nullptr, 16));
        row.uid = static_cast<uid_t>(std::strtoul(field[7], nullptr, 10));
        row.inode = std::strtoull(field[9], nullptr, 10);
        rows->push_back(row);
    }
}

}  // namespace

int open_own_raw_socket(int protocol) {
    OwnRawSockets& own = own_raw_sockets();
    std::lock_guard<std::mutex> lock(own.mutex);
    const std::int64_t now = monotonic_ms();
    std::erase_if(own.closed_ms,
                  [&](const auto& e) { return e.second != 0 && now - e.second > 60000; });
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        set_last_error_from_errno();
        return -1;
    }
    if (std::uint64_t inode = inode_of(fd))
        own.closed_ms[inode] = 0;
    return fd;
}

void close_own_raw_socket(int fd) {
    if (fd < 0)
        return;
    const std::uint64_t inode = inode_of(fd);
    close(fd);
    OwnRawSockets& own = own_raw_sockets();
    std::lock_guard<std::mutex> lock(own.mutex);
    auto it = own.closed_ms.find(inode);
    if (it != own.closed_ms.end())
        it->second = std::max<std::int64_t>(monotonic_ms(), 1);
}

int echo_senders(std::uint32_t source, std::uint16_t ident, std::vector<EchoSender>* out) {
    out->clear();
    thread_local NetTable icmp_table("icmp");
    thread_local NetTable raw_table("raw");
    thread_local std::string text;
    thread_local std::vector<TableRow> ping;
    thread_local std::vector<TableRow> raw;
    ping.clear();
    raw.clear();
    const std::uint64_t netns = thread_netns();
    OwnRawSockets& own = own_raw_sockets();
    std::lock_guard<std::mutex> lock(own.mutex);
    if (!icmp_table.read(netns, &text))
        return -1;
    parse_inet_table(text, &ping);
    if (!raw_table.read(netns, &text))
        return -1;
    parse_inet_table(text, &raw);
    // The table prints the address word as it lies in memory, so it compares
    // with a network-order address as it is.
    for (const TableRow& r : ping) {
        if (r.port == ident && (r.address == 0 || r.address == source)) {
            EchoSender s;
            s.inode = r.inode;
            s.uid = r.uid;
            out->push_back(s);
        }
    }
    for (const TableRow& r : raw) {
        if ((r.port == IPPROTO_ICMP && (r.address == 0 || r.address == source)) ||
            r.port == IPPROTO_RAW) {
            EchoSender s;
            s.inode = r.inode;
            s.uid = r.uid;
            s.raw = true;
            s.own = own.closed_ms.count(r.inode) != 0;
            out->push_back(s);
        }
    }
    return 0;
}

}  // namespace plat
