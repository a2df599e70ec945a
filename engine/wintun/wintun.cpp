// libwintun.so: the adapter library over /dev/net/tun (see wintun.h).
#include "engine/wintun/wintun.h"

#include "engine/wintun/tun_offload.h"
#include "engine/wintun/wintun_offload.h"
#include "platform/tun_link.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct WintunAdapter {
    std::string name;
    unsigned if_index = 0;
    bool created = false;  // removed again when this handle is closed
    // The creating handle's TUN descriptor: the adapter is not persistent and
    // lives as long as this (or a session's duplicate of it) stays open, so
    // the kernel removes it with its routes when the process dies.
    int fd = -1;
};

namespace {

constexpr const char* kTagPrefix = "vestorila-wintun";
constexpr std::size_t kReceiveBlock = 65536;
// One read: the offload header and a packet or large segment of up to 64 KiB
// (an IPv6 one may carry 40 bytes over that).
constexpr std::size_t kReadSize = tun_offload::kVnetHeader + kReceiveBlock + 256;
// What the kernel may hand the reader: packets with their checksum left to
// us, and large IPv4 and IPv6 TCP segments.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

std::atomic<WINTUN_LOGGER_CALLBACK> g_logger{nullptr};

void log_line(WINTUN_LOGGER_LEVEL level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void log_line(WINTUN_LOGGER_LEVEL level, const char* fmt, ...) {
    WINTUN_LOGGER_CALLBACK logger = g_logger.load();
    if (!logger)
        return;
    int saved = errno;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    std::u16string wide;
    for (const char* p = text; *p; ++p)
        wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    // 100-nanosecond intervals since 1601-01-01, the adapter library's stamp.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t stamp = (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                          static_cast<std::uint64_t>(now.tv_nsec) / 100;
    logger(level, stamp, wide.c_str());
    errno = saved;
}

// An interface name from UTF-16: ASCII only, 1 to IFNAMSIZ - 1 bytes.
bool narrow_name(const char16_t* wide, std::string& out) {
    out.clear();
    if (!wide)
        return false;
    for (const char16_t* p = wide; *p; ++p) {
        if (*p < 0x21 || *p > 0x7e || *p == '/' || out.size() >= IFNAMSIZ - 1)
            return false;
        out += static_cast<char>(*p);
    }
    return !out.empty();
}

std::string narrow_text(const char16_t* wide) {
    std::string out;
    for (const char16_t* p = wide; p && *p && out.size() < 64; ++p)
        out += (*p >= 0x20 && *p < 0x7f) ? static_cast<char>(*p) : '?';
    return out;
}

// ---- route netlink ----

struct Link {
    unsigned index = 0;
    std::string name;
    std::string alias;
};

class Netlink {
public:
    Netlink() { fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
    ~Netlink() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Every link of the namespace with its alias; false (errno) on failure.
    bool links(std::vector<Link>& out) {
        out.clear();
        struct {
            nlmsghdr nh;
            ifinfomsg ifi;
        } req{};
        req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        req.nh.nlmsg_type = RTM_GETLINK;
        req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.nh.nlmsg_seq = ++seq_;
        req.ifi.ifi_family = AF_UNSPEC;
        if (send(fd_, &req, req.nh.nlmsg_len, 0) < 0)
            return false;
        std::vector<char> buffer(32768);
        for (;;) {
            ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != seq_)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    errno = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                    return false;
                }
                if (h->nlmsg_type != RTM_NEWLINK)
                    continue;
                auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
                Link link;
                link.index = static_cast<unsigned>(ifi->ifi_index);
                int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*ifi)));
                for (auto* a = IFLA_RTA(ifi); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
                    const char* data = static_cast<const char*>(RTA_DATA(a));
                    std::size_t size = RTA_PAYLOAD(a);
                    std::string text(data, strnlen(data, size));
                    if (a->rta_type == IFLA_IFNAME)
                        link.name = text;
                    else if (a->rta_type == IFLA_IFALIAS)
                        link.alias = text;
                }
                out.push_back(std::move(link));
            }
        }
    }

private:
    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

bool is_ours(const Link& link) {
    return link.alias.compare(0, std::strlen(kTagPrefix), kTagPrefix) == 0;
}

bool find_link(const std::string& name, Link& out) {
    Netlink nl;
    std::vector<Link> all;
    if (!nl.ok() || !nl.links(all))
        return false;
    for (Link& l : all) {
        if (l.name == name) {
            out = std::move(l);
            return true;
        }
    }
    errno = ENOENT;
    return false;
}

bool remove_link(unsigned index) {
    return plat::tun_link_request(RTM_DELLINK, index, -1, std::string());
}

// Opens the TUN device `name` (creating it when missing); -1 with errno.
int attach_tun(const std::string& name) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // A kernel without offload headers: plain packets.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
    }
    return fd;
}

// The kernel's queue of packets waiting for the reader holds the receive
// ring's worth of MTU-sized packets (never fewer than the kernel's own 500):
// a reader that falls behind for a moment loses nothing while the ring
// would have held it.
bool size_receive_queue(const std::string& name, std::uint32_t capacity) {
    constexpr int kKernelDefault = 500;
    constexpr std::uint32_t kMtuPacket = 1500;
    const int wanted = std::max<int>(kKernelDefault, static_cast<int>(capacity / kMtuPacket));
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    bool ok = ioctl(s, SIOCGIFTXQLEN, &ifr) == 0;
    if (ok && ifr.ifr_qlen < wanted) {
        ifr.ifr_qlen = wanted;
        ok = ioctl(s, SIOCSIFTXQLEN, &ifr) == 0;
    }
    int e = errno;
    close(s);
    errno = e;
    return ok;
}

bool set_link_up(const std::string& name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    int e = errno;
    close(s);
    errno = e;
    return ok;
}

std::string guid_text(const WINTUN_GUID* g) {
    if (!g)
        return "{}";
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
                  g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
    return text;
}

}  // namespace

struct WintunSession {
    int fd = -1;
    std::uint32_t capacity = 0;
    // Every read and write carries an offload header (IFF_VNET_HDR).
    bool vnet = false;

    // Receive side: one buffer per read, holding the packet read or the
    // packets a large segment was split into; recycled once every packet of
    // it is handed out and released.
    struct ReadBuffer {
        std::unique_ptr<std::uint8_t[]> raw{new std::uint8_t[kReadSize]};
        std::vector<std::uint8_t> split;
        bool is_split = false;
        std::vector<tun_offload::PacketRef> packets;
        std::size_t next = 0;  // the next packet to hand out
        std::size_t lent = 0;  // handed out, not yet released
        const std::uint8_t* base() const { return is_split ? split.data() : raw.get(); }
        bool holds(const std::uint8_t* p) const {
            const std::uint8_t* b = base();
            const std::size_t size = is_split ? split.size() : kReadSize;
            return p >= b && p < b + size;
        }
    };
    std::mutex receive_mutex;
    std::vector<std::unique_ptr<ReadBuffer>> free_buffers;
    std::vector<std::unique_ptr<ReadBuffer>> busy_buffers;
    ReadBuffer* current = nullptr;  // busy, with packets still to hand out
    std::size_t max_lent = 1;

    // Send side: packets in allocation order; the front ones leave once sent.
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint32_t size = 0;
        bool ready = false;
    };
    std::mutex send_mutex;
    std::deque<Slot> slots;
    std::size_t reserved = 0;
    // Scratch of the writes, kept between them.
    std::vector<const std::uint8_t*> run_packets;
    std::vector<std::uint32_t> run_sizes;
    std::vector<tun_offload::WriteGroup> groups;
    std::vector<std::uint8_t> gso_headers;
    std::vector<iovec> iov;

    struct Counts {
        std::atomic<std::uint64_t> large_reads{0};
        std::atomic<std::uint64_t> split_packets{0};
        std::atomic<std::uint64_t> bad_reads{0};
        std::atomic<std::uint64_t> coalesced_writes{0};
        std::atomic<std::uint64_t> coalesced_packets{0};
        std::atomic<std::uint64_t> refused_writes{0};
        std::atomic<std::uint64_t> failed_writes{0};
    } counts;
};

namespace {

// Writes one packet alone (with a zeroed offload header when the session
// has them); false when the kernel refused it.
bool write_single(WintunSession& s, const std::uint8_t* packet, std::uint32_t size) {
    ssize_t n;
    if (!s.vnet) {
        do {
            n = write(s.fd, packet, size);
        } while (n < 0 && errno == EINTR);
    } else {
        tun_offload::VnetHeader none{};
        iovec iov[2] = {{&none, sizeof(none)}, {const_cast<std::uint8_t*>(packet), size}};
        do {
            n = writev(s.fd, iov, 2);
        } while (n < 0 && errno == EINTR);
    }
    return n >= 0;
}

// Writes the first `run` slots, which are ready: runs of segments the
// kernel can cut back into the same packets go as one large segment each.
void write_run(WintunSession& s, std::size_t run) {
    s.run_packets.resize(run);
    s.run_sizes.resize(run);
    for (std::size_t i = 0; i < run; ++i) {
        s.run_packets[i] = s.slots[i].data.get();
        s.run_sizes[i] = s.slots[i].size;
    }
    if (s.vnet)
        tun_offload::coalesce_writes(s.run_packets.data(), s.run_sizes.data(), run, s.groups);
    else
        s.groups.assign(1, {0, run});  // no offloads: every packet alone
    for (const tun_offload::WriteGroup& g : s.groups) {
        const std::uint8_t* const* packets = s.run_packets.data() + g.first;
        const std::uint32_t* sizes = s.run_sizes.data() + g.first;
        if (s.vnet && g.count > 1) {
            tun_offload::VnetHeader vnet{};
            tun_offload::build_gso_header(packets, sizes, g.count, vnet, s.gso_headers);
            const std::size_t headers = s.gso_headers.size();
            s.iov.clear();
            s.iov.push_back({&vnet, sizeof(vnet)});
            s.iov.push_back({s.gso_headers.data(), headers});
            for (std::size_t k = 0; k < g.count; ++k)
                s.iov.push_back(
                    {const_cast<std::uint8_t*>(packets[k]) + headers, sizes[k] - headers});
            ssize_t n;
            do {
                n = writev(s.fd, s.iov.data(), static_cast<int>(s.iov.size()));
            } while (n < 0 && errno == EINTR);
            if (n >= 0) {
                s.counts.coalesced_writes.fetch_add(1, std::memory_order_relaxed);
                s.counts.coalesced_packets.fetch_add(g.count, std::memory_order_relaxed);
                continue;
            }
            // Refused as a whole: the packets go one by one instead.
            if (s.counts.refused_writes.fetch_add(1, std::memory_order_relaxed) == 0)
                log_line(WINTUN_LOG_WARN, "Adapter refused a large segment: %s",
                         std::strerror(errno));
        }
        for (std::size_t k = 0; k < g.count; ++k) {
            // A packet the kernel refuses (not IP, link gone) is dropped, as
            // a driver drops what it cannot deliver.
            if (!write_single(s, packets[k], sizes[k]))
                s.counts.failed_writes.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace

WINTUN_SESSION_HANDLE wintun_session_over(int fd, bool offload_headers, std::uint32_t capacity) {
    auto* session = new WintunSession();
    session->fd = fd;
    session->vnet = offload_headers;
    session->capacity = capacity;
    session->max_lent = capacity / kReceiveBlock;
    return session;
}

WintunOffloadCounts wintun_offload_counts(WINTUN_SESSION_HANDLE session) {
    WintunOffloadCounts out;
    if (!session)
        return out;
    const auto& c = session->counts;
    out.enabled = session->vnet;
    out.large_reads = c.large_reads.load();
    out.split_packets = c.split_packets.load();
    out.bad_reads = c.bad_reads.load();
    out.coalesced_writes = c.coalesced_writes.load();
    out.coalesced_packets = c.coalesced_packets.load();
    out.refused_writes = c.refused_writes.load();
    out.failed_writes = c.failed_writes.load();
    return out;
}

extern "C" {

WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnel_type,
                                          const WINTUN_GUID* requested_guid) {
    std::string ifname;
    if (!narrow_name(name, ifname)) {
        errno = EINVAL;
        return nullptr;
    }
    if (if_nametoindex(ifname.c_str()) != 0) {
        errno = EEXIST;
        return nullptr;
    }
    std::string tag = std::string(kTagPrefix) + " type=" + narrow_text(tunnel_type) +
                      " guid=" + guid_text(requested_guid);
    unsigned index = 0;
    plat::TunStep failed = plat::TunStep::create;
    int fd = -1;
    // With offload headers on every read and write; a kernel without them
    // gets a plain adapter.
    bool made = plat::create_tagged_tun(ifname, tag, index, failed, &fd, IFF_VNET_HDR);
    if (!made && failed == plat::TunStep::create && errno == EINVAL)
        made = plat::create_tagged_tun(ifname, tag, index, failed, &fd);
    if (!made) {
        if (failed == plat::TunStep::create)
            log_line(WINTUN_LOG_ERR, "Failed to create TUN device %s: %s", ifname.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    auto adapter = std::make_unique<WintunAdapter>();
    adapter->name = ifname;
    adapter->if_index = index;
    adapter->created = true;
    adapter->fd = fd;
    log_line(WINTUN_LOG_INFO, "Created adapter %s (index %u)", ifname.c_str(), adapter->if_index);
    return adapter.release();
}

void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
    if (!adapter)
        return;
    if (adapter->fd >= 0) {
        // The link goes with its last descriptor; a session still running
        // holds a duplicate, so the link is removed here outright.
        if (!remove_link(adapter->if_index) && errno != ENODEV)
            log_line(WINTUN_LOG_WARN, "Failed to remove adapter %s: %s", adapter->name.c_str(),
                     std::strerror(errno));
        close(adapter->fd);
    } else if (adapter->created && !remove_link(adapter->if_index)) {
        log_line(WINTUN_LOG_WARN, "Failed to remove adapter %s: %s", adapter->name.c_str(),
                 std::strerror(errno));
    }
    delete adapter;
}

WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t* name) {
    std::string ifname;
    Link link;
    if (!narrow_name(name, ifname) || !find_link(ifname, link) || !is_ours(link)) {
        errno = ENOENT;
        return nullptr;
    }
    auto* adapter = new WintunAdapter();
    adapter->name = ifname;
    adapter->if_index = link.index;
    return adapter;
}

void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, WINTUN_NET_LUID* luid) {
    if (!adapter || !luid)
        return;
    constexpr std::uint64_t kPropVirtual = 53;  // interface type of a virtual adapter
    luid->Value =
        (static_cast<std::uint64_t>(adapter->if_index & 0xFFFFFFu) << 24) | (kPropVirtual << 48);
}

uint32_t WintunGetRunningDriverVersion(void) {
    if (access("/dev/net/tun", F_OK) != 0) {
        errno = ENOENT;
        return 0;
    }
    utsname u{};
    unsigned major = 0, minor = 0;
    if (uname(&u) != 0 || std::sscanf(u.release, "%u.%u", &major, &minor) != 2) {
        errno = ENOENT;
        return 0;
    }
    return ((major & 0xFFFFu) << 16) | (minor & 0xFFFFu);
}

int WintunDeleteDriver(void) {
    Netlink nl;
    std::vector<Link> all;
    if (!nl.ok() || !nl.links(all))
        return 0;
    int ok = 1;
    for (const Link& link : all) {
        if (!is_ours(link))
            continue;
        if (!remove_link(link.index)) {
            log_line(WINTUN_LOG_ERR, "Failed to remove adapter %s: %s", link.name.c_str(),
                     std::strerror(errno));
            ok = 0;
        }
    }
    return ok;
}

void WintunSetLogger(WINTUN_LOGGER_CALLBACK logger) {
    g_logger.store(logger);
}

WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity) {
    if (!adapter || capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
        (capacity & (capacity - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The adapter this process created is already attached: the session
    // works on a duplicate of its descriptor. An adapter opened by name (left
    // persistent by an earlier run) is attached to here.
    int fd = adapter->fd >= 0 ? fcntl(adapter->fd, F_DUPFD_CLOEXEC, 0) : attach_tun(adapter->name);
    if (fd < 0)
        return nullptr;
    // A persistent adapter of an older build had no owner: from this session
    // on it is root's, as a created one is (best effort).
    if (adapter->fd < 0)
        (void)plat::guard_tun(fd);
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || !set_link_up(adapter->name)) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!size_receive_queue(adapter->name, capacity))
        log_line(WINTUN_LOG_WARN, "Adapter queue not sized: %s", std::strerror(errno));
    auto* session = new WintunSession();
    session->fd = fd;
    session->capacity = capacity;
    session->max_lent = capacity / kReceiveBlock;
    ifreq ifr{};
    if (ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR)) {
        session->vnet = true;
        int header = static_cast<int>(tun_offload::kVnetHeader);
        if (ioctl(fd, TUNSETVNETHDRSZ, &header) != 0 ||
            ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(kOffloads)) != 0) {
            // Still headers on every packet, but no large segments read.
            log_line(WINTUN_LOG_WARN, "Adapter offloads not available: %s", std::strerror(errno));
            (void)ioctl(fd, TUNSETOFFLOAD, 0ul);
        }
    }
    return session;
}

void WintunEndSession(WINTUN_SESSION_HANDLE session) {
    if (!session)
        return;
    // A persistent adapter keeps its features: the next reader may not
    // expect large segments.
    if (session->vnet)
        (void)ioctl(session->fd, TUNSETOFFLOAD, 0ul);
    close(session->fd);
    delete session;
}

int WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) {
    return session ? session->fd : -1;
}

uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* packet_size) {
    std::lock_guard<std::mutex> lock(session->receive_mutex);
    for (;;) {
        WintunSession::ReadBuffer* current = session->current;
        if (current && current->next < current->packets.size()) {
            const tun_offload::PacketRef ref = current->packets[current->next++];
            ++current->lent;
            *packet_size = static_cast<uint32_t>(ref.length);
            return const_cast<std::uint8_t*>(current->base()) + ref.offset;
        }
        session->current = nullptr;
        if (session->busy_buffers.size() >= session->max_lent) {
            errno = EAGAIN;  // the ring is full of packets not yet released
            return nullptr;
        }
        std::unique_ptr<WintunSession::ReadBuffer> buffer;
        if (!session->free_buffers.empty()) {
            buffer = std::move(session->free_buffers.back());
            session->free_buffers.pop_back();
        } else {
            buffer = std::make_unique<WintunSession::ReadBuffer>();
        }
        ssize_t n;
        do {
            n = read(session->fd, buffer->raw.get(), kReadSize);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            int e = errno;
            session->free_buffers.push_back(std::move(buffer));
            errno = (n == 0 || e == EWOULDBLOCK) ? EAGAIN : e;
            return nullptr;
        }
        buffer->next = 0;
        buffer->lent = 0;
        buffer->is_split = false;
        if (!session->vnet) {
            buffer->packets.assign(1, {0, static_cast<std::size_t>(n)});
        } else {
            const tun_offload::SplitResult r = tun_offload::split_read(
                buffer->raw.get(), static_cast<std::size_t>(n), buffer->split, buffer->packets);
            if (r == tun_offload::SplitResult::bad) {
                // A header that does not fit its packet: dropped, counted.
                session->counts.bad_reads.fetch_add(1, std::memory_order_relaxed);
                session->free_buffers.push_back(std::move(buffer));
                continue;
            }
            if (r == tun_offload::SplitResult::split) {
                buffer->is_split = true;
                session->counts.large_reads.fetch_add(1, std::memory_order_relaxed);
                session->counts.split_packets.fetch_add(buffer->packets.size(),
                                                        std::memory_order_relaxed);
            }
        }
        session->current = buffer.get();
        session->busy_buffers.push_back(std::move(buffer));
    }
}

void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
    std::lock_guard<std::mutex> lock(session->receive_mutex);
    auto& busy = session->busy_buffers;
    for (std::size_t i = 0; i < busy.size(); ++i) {
        WintunSession::ReadBuffer& buffer = *busy[i];
        if (buffer.lent == 0 || !buffer.holds(packet))
            continue;
        if (--buffer.lent == 0 && buffer.next == buffer.packets.size()) {
            if (session->current == &buffer)
                session->current = nullptr;
            session->free_buffers.push_back(std::move(busy[i]));
            busy.erase(busy.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size) {
    if (packet_size == 0 || packet_size > WINTUN_MAX_IP_PACKET_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(session->send_mutex);
    if (session->reserved + packet_size > session->capacity) {
        errno = ENOBUFS;
        return nullptr;
    }
    WintunSession::Slot slot;
    slot.data.reset(new std::uint8_t[packet_size]);
    slot.size = packet_size;
    session->reserved += packet_size;
    std::uint8_t* p = slot.data.get();
    session->slots.push_back(std::move(slot));
    return p;
}

void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
    std::lock_guard<std::mutex> lock(session->send_mutex);
    // From the back: a batch is made ready last packet first.
    for (auto it = session->slots.rbegin(); it != session->slots.rend(); ++it) {
        if (it->data.get() == packet) {
            it->ready = true;
            break;
        }
    }
    // Packets leave in allocation order: the ready ones at the front go now,
    // together (several made ready at once may share a write).
    std::size_t run = 0;
    while (run < session->slots.size() && session->slots[run].ready)
        ++run;
    if (run == 0)
        return;
    write_run(*session, run);
    for (std::size_t i = 0; i < run; ++i) {
        session->reserved -= session->slots.front().size;
        session->slots.pop_front();
    }
}

}  // extern "C"
