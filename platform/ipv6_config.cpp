/*
 * Lists and adds the namespace's IPv6 addresses, routes and policy rules by building rtnetlink
 * messages by hand rather than through a library. Message lays out one request in a byte vector:
 * the netlink header, the family's fixed struct, then attributes appended by put, each of which
 * moves nlmsg_len forward. exchange opens a fresh NETLINK_ROUTE socket, sends the message and
 * reads answers carrying sequence number 1 until NLMSG_DONE or NLMSG_ERROR. Listings go through
 * dump_ipv6 and attributes and fill the caller's vector; changes go through request, which asks
 * for an acknowledgement. Every public call leaves its result as the thread's last error through
 * done or fail_errno.
 */
#include "platform/ipv6_config.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/win_errors.h"

namespace plat {
namespace {

// EEXIST becomes kErrorObjectAlreadyExists, so adding an address, route or rule that is already
// there reports that code. Any other errno goes through error_from_errno, and the code is both
// stored as the last error and returned.
std::uint32_t fail_errno(int err) {
    const std::uint32_t code = err == EEXIST ? kErrorObjectAlreadyExists : error_from_errno(err);
    set_last_error(code);
    return code;
}

// Success clears the thread's last error to 0, so a caller never sees an older failure.
std::uint32_t done() {
    set_last_error(0);
    return 0;
}

// One request message: the header, the family's fixed part, attributes.
class Message {
public:
    // The buffer is NLMSG_SPACE(length) zero-filled bytes, so padding after the fixed part is
    // already zero; nlmsg_len is the unpadded NLMSG_LENGTH. Example: an 8-byte ifaddrmsg gives 16
    // + 8 = 24 for both. The sequence number is fixed at 1, which is what exchange matches answers
    // against.
    Message(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t length)
        : bytes_(NLMSG_SPACE(length), 0) {
        auto* h = header();
        h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(length));
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        h->nlmsg_seq = 1;
        std::memcpy(NLMSG_DATA(h), fixed, length);
    }
    void put(unsigned short type, const void* data, std::size_t length) {
        // Each attribute starts at the aligned end of the message, and resize zero-fills its
        // padding. Example: nlmsg_len 24 plus a 16-byte address gives RTA_LENGTH 20, so the buffer
        // grows to 44 and nlmsg_len becomes 44. A u8 gives RTA_LENGTH 5, aligned to 8. header() is
        // called again after resize because the vector may have moved.
        const std::size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        bytes_.resize(at + RTA_SPACE(length), 0);
        auto* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        std::memcpy(RTA_DATA(a), data, length);
        header()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(a->rta_len));
    }
    void put_u32(unsigned short type, std::uint32_t value) { put(type, &value, sizeof value); }
    void put_u8(unsigned short type, std::uint8_t value) { put(type, &value, sizeof value); }
    // The terminating NUL is sent as part of the payload (size + 1).
    void put_text(unsigned short type, const std::string& text) {
        put(type, text.c_str(), text.size() + 1);
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }

private:
    std::vector<char> bytes_;
};

// Sends the message and reads the answers with its sequence number until
// the dump ends or the acknowledgement arrives; `each` sees every other
// message. 0 or the errno.
int exchange(Message& message, const std::function<void(const nlmsghdr*)>& each) {
    // Each call opens its own socket, so the request acts in the network namespace of the calling
    // thread.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return errno;
    int result = EIO;
    if (send(fd, message.header(), message.header()->nlmsg_len, 0) < 0) {
        result = errno;
    } else {
        // One recv returns one datagram. A dump spans several datagrams, so the loop keeps reading
        // until DONE or an error message arrives.
        std::vector<char> buffer(65536);
        for (bool finished = false; !finished;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                result = errno;
                break;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                // Only answers to this request (sequence 1) count; other messages are skipped.
                if (h->nlmsg_seq != 1)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE) {
                    result = 0;
                    finished = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    // The kernel's error is 0 for an acknowledgement or a negative errno. Negating
                    // it gives 0 on success, or for example EEXIST for an existing object.
                    result = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                    finished = true;
                    break;
                }
                // Everything else, such as the RTM_NEWADDR entries of a dump, goes to the caller's
                // callback.
                each(h);
            }
        }
    }
    close(fd);
    return result;
}

std::uint32_t request(Message& message) {
    // NLM_F_ACK makes the kernel answer even on success. That acknowledgement arrives as
    // NLMSG_ERROR with error 0 and ends exchange's wait.
    message.header()->nlmsg_flags |= NLM_F_ACK;
    const int err = exchange(message, [](const nlmsghdr*) {});
    return err == 0 ? done() : fail_errno(err);
}

// Dumps `type` for IPv6 (the family is the first byte of every fixed
// part) and hands `each` every answer of type `answer` with its fixed part.
// 0 or the errno.
template <class Fixed, class Each>
int dump_ipv6(std::uint16_t type, std::uint16_t answer, Each each) {
    // The fixed part is zeroed and only its first byte, the family, is set. Answers of another
    // type or family are filtered out in the callback below.
    Fixed fixed{};
    *reinterpret_cast<unsigned char*>(&fixed) = AF_INET6;
    Message m(type, NLM_F_DUMP, &fixed, sizeof fixed);
    return exchange(m, [&](const nlmsghdr* h) {
        const auto* f = static_cast<const Fixed*>(NLMSG_DATA(h));
        if (h->nlmsg_type == answer && *reinterpret_cast<const unsigned char*>(f) == AF_INET6)
            each(h, *f);
    });
}

// The result of a listing: a failed one leaves nothing half read.
template <class T>
std::uint32_t listed(int err, std::vector<T>& out) {
    // On failure the partly filled vector is emptied, so a caller never works with half a listing.
    if (err != 0)
        out.clear();
    return err == 0 ? done() : fail_errno(err);
}

// The attributes of a message after its fixed part of `fixed` bytes.
template <class Each>
void attributes(const nlmsghdr* h, std::size_t fixed, Each each) {
    // Attributes begin after the aligned fixed part, and length counts the bytes left. RTA_OK
    // stops at the first attribute that does not fit. NLA_TYPE_MASK strips the flag bits from the
    // type.
    const auto* first = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(h)) +
                                                        NLMSG_ALIGN(fixed));
    int length = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(fixed));
    for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
        each(a->rta_type & NLA_TYPE_MASK, RTA_DATA(a), RTA_PAYLOAD(a));
}

// A payload shorter than 16 bytes leaves out untouched and returns false.
bool read_bytes(const void* data, std::size_t length, Ipv6Bytes& out) {
    if (length < out.size())
        return false;
    std::memcpy(out.data(), data, out.size());
    return true;
}

// A payload shorter than T yields a zero value rather than a partly copied one.
template <class T>
T read_value(const void* data, std::size_t length) {
    T value{};
    if (length >= sizeof value)
        std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace

// Returns "?" when inet_ntop fails.
std::string ipv6_text(const Ipv6Bytes& address) {
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET6, address.data(), text, sizeof text) ? text : "?";
}

std::uint32_t list_ipv6_addresses(std::vector<Ipv6Address>& out) {
    out.clear();
    const int err = dump_ipv6<ifaddrmsg>(
        RTM_GETADDR, RTM_NEWADDR, [&](const nlmsghdr* h, const ifaddrmsg& fixed) {
            const ifaddrmsg* ifa = &fixed;
            Ipv6Address a;
            a.if_index = ifa->ifa_index;
            a.prefix = ifa->ifa_prefixlen;
            // This is the 8-bit ifa_flags field; an IFA_FLAGS attribute, when present, replaces it
            // with the full 32-bit value.
            a.flags = ifa->ifa_flags;
            Ipv6Bytes address{};
            Ipv6Bytes local{};
            bool has_address = false;
            bool has_local = false;
            attributes(h, sizeof(ifaddrmsg), [&](unsigned type, const void* data, std::size_t n) {
                if (type == IFA_ADDRESS)
                    has_address = read_bytes(data, n, address);
                else if (type == IFA_LOCAL)
                    has_local = read_bytes(data, n, local);
                else if (type == IFA_FLAGS)
                    a.flags = read_value<std::uint32_t>(data, n);
                else if (type == IFA_RT_PRIORITY)
                    a.metric = read_value<std::uint32_t>(data, n);
                else if (type == IFA_PROTO)
                    a.origin = read_value<std::uint8_t>(data, n);
            });
            // With a peer, IFA_LOCAL is the link's own address and IFA_ADDRESS
            // the peer's.
            a.peer = has_local && has_address && local != address;
            // The link's own address wins. Example: local fe80::1 with peer fe80::2 gives address
            // fe80::1 and peer true.
            a.address = has_local ? local : address;
            // A message with neither attribute adds no entry.
            if (has_local || has_address)
                out.push_back(a);
        });
    // A kernel that says who made its addresses leaves it out for those
    // made by hand (0); one that never says leaves every origin unknown.
    bool told = false;
    // Example: if one address reports origin 3, the others still at -1 become 0 (made by hand). If
    // none report an origin, all stay -1.
    for (const Ipv6Address& a : out)
        told = told || a.origin >= 0;
    for (Ipv6Address& a : out)
        if (told && a.origin < 0)
            a.origin = 0;
    return listed(err, out);
}

std::uint32_t list_ipv6_routes(std::vector<Ipv6Route>& out) {
    out.clear();
    const int err =
        dump_ipv6<rtmsg>(RTM_GETROUTE, RTM_NEWROUTE, [&](const nlmsghdr* h, const rtmsg& fixed) {
            const rtmsg* rt = &fixed;
            Ipv6Route r;
            // The 8-bit rtm_table is only a start; RTA_TABLE replaces it with the full value,
            // which can be above 255.
            r.table = rt->rtm_table;
            r.prefix = rt->rtm_dst_len;
            r.protocol = rt->rtm_protocol;
            r.type = rt->rtm_type;
            r.onlink = (rt->rtm_flags & RTNH_F_ONLINK) != 0;
            r.cloned = (rt->rtm_flags & RTM_F_CLONED) != 0;
            // A nonzero source prefix length already marks the route as carrying more than the
            // fields hold.
            r.more = rt->rtm_src_len != 0;
            attributes(h, sizeof(rtmsg), [&](unsigned type, const void* data, std::size_t n) {
                switch (type) {
                    case RTA_TABLE:
                        r.table = read_value<std::uint32_t>(data, n);
                        break;
                    case RTA_DST:
                        // A default route sends no RTA_DST, so its destination stays all zeros.
                        read_bytes(data, n, r.destination);
                        break;
                    case RTA_GATEWAY:
                        r.has_gateway = read_bytes(data, n, r.gateway);
                        break;
                    case RTA_OIF:
                        r.if_index = read_value<std::uint32_t>(data, n);
                        break;
                    case RTA_PRIORITY:
                        r.metric = read_value<std::uint32_t>(data, n);
                        break;
                    case RTA_PREF:
                        r.preference = read_value<std::uint8_t>(data, n);
                        break;
                    case RTA_CACHEINFO:
                        // A payload too short for rta_cacheinfo reads as zero, so expires stays
                        // false.
                        r.expires = read_value<rta_cacheinfo>(data, n).rta_expires != 0;
                        break;
                    case RTA_PREFSRC:
                    case RTA_METRICS:
                    case RTA_MULTIPATH:
                    case RTA_NH_ID:
                    case RTA_SRC:
                        r.more = true;
                        break;
                    default:
                        break;
                }
            });
            // Every route of the dump is kept, whatever its type or table, with no filtering here.
            out.push_back(r);
        });
    return listed(err, out);
}

std::uint32_t add_ipv6_address(const Ipv6Address& a) {
    ifaddrmsg fixed{};
    fixed.ifa_family = AF_INET6;
    fixed.ifa_prefixlen = static_cast<unsigned char>(a.prefix);
    // ifa_flags holds only the low 8 bits; the full flags follow in IFA_FLAGS.
    fixed.ifa_flags = static_cast<unsigned char>(a.flags & 0xff);
    fixed.ifa_index = a.if_index;
    Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &fixed, sizeof fixed);
    // Local and address are the same, so the kernel sees no peer.
    m.put(IFA_LOCAL, a.address.data(), a.address.size());
    m.put(IFA_ADDRESS, a.address.data(), a.address.size());
    m.put_u32(IFA_FLAGS, a.flags);
    if (a.metric != 0)
        m.put_u32(IFA_RT_PRIORITY, a.metric);
    // Both 0 (by hand) and -1 (unknown) send no IFA_PROTO.
    if (a.origin > 0)
        m.put_u8(IFA_PROTO, static_cast<std::uint8_t>(a.origin));
    return request(m);
}

std::uint32_t add_ipv6_route(const Ipv6Route& r) {
    rtmsg fixed{};
    fixed.rtm_family = AF_INET6;
    fixed.rtm_dst_len = static_cast<unsigned char>(r.prefix);
    // Tables above 255 do not fit the 8-bit field. Example: table 1000 gives rtm_table
    // RT_TABLE_UNSPEC with RTA_TABLE 1000; table 254 gives 254 in both.
    fixed.rtm_table =
        static_cast<unsigned char>(r.table < 256 ? r.table : unsigned{RT_TABLE_UNSPEC});
    fixed.rtm_protocol = r.protocol;
    fixed.rtm_scope = RT_SCOPE_UNIVERSE;
    fixed.rtm_type = r.type;
    fixed.rtm_flags = r.onlink ? RTNH_F_ONLINK : 0;
    Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &fixed, sizeof fixed);
    m.put_u32(RTA_TABLE, r.table);
    // Prefix 0 is a default route and sends no destination.
    if (r.prefix > 0)
        m.put(RTA_DST, r.destination.data(), r.destination.size());
    if (r.has_gateway)
        m.put(RTA_GATEWAY, r.gateway.data(), r.gateway.size());
    if (r.if_index != 0)
        m.put_u32(RTA_OIF, r.if_index);
    if (r.metric != 0)
        m.put_u32(RTA_PRIORITY, r.metric);
    if (r.preference != 0)
        m.put_u8(RTA_PREF, r.preference);
    return request(m);
}

namespace {

// Add and delete build the same message from the same fields, so a delete names the rule exactly
// as it was added. Tables above 255 put RT_TABLE_COMPAT in the 8-bit field, and FRA_TABLE carries
// the full value.
Message rule_message(std::uint16_t type, std::uint16_t flags, const Ipv6Rule& r) {
    fib_rule_hdr fixed{};
    fixed.family = AF_INET6;
    fixed.action = r.action;
    fixed.src_len = static_cast<std::uint8_t>(r.source_prefix);
    fixed.dst_len = static_cast<std::uint8_t>(r.destination_prefix);
    fixed.table = static_cast<std::uint8_t>(r.table < 256 ? r.table : unsigned{RT_TABLE_COMPAT});
    Message m(type, flags, &fixed, sizeof fixed);
    // The priority is always sent, even when it is 0.
    m.put_u32(FRA_PRIORITY, r.priority);
    m.put_u32(FRA_TABLE, r.table);
    if (!r.in_link.empty())
        m.put_text(FRA_IIFNAME, r.in_link);
    if (r.protocol != 0)
        m.put_u8(FRA_PROTOCOL, r.protocol);
    if (r.source_prefix > 0)
        m.put(FRA_SRC, r.source.data(), r.source.size());
    if (r.destination_prefix > 0)
        m.put(FRA_DST, r.destination.data(), r.destination.size());
    // The mark is sent when either value is nonzero, so a mask with mark 0 still matches mark 0.
    // The mask goes only when it is nonzero.
    if (r.mark != 0 || r.mark_mask != 0)
        m.put_u32(FRA_FWMARK, r.mark);
    if (r.mark_mask != 0)
        m.put_u32(FRA_FWMASK, r.mark_mask);
    return m;
}

}  // namespace

std::uint32_t list_ipv6_rules(std::vector<Ipv6Rule>& out) {
    out.clear();
    const int err = dump_ipv6<fib_rule_hdr>(
        RTM_GETRULE, RTM_NEWRULE, [&](const nlmsghdr* h, const fib_rule_hdr& fixed) {
            const fib_rule_hdr* frh = &fixed;
            Ipv6Rule r;
            r.action = frh->action;
            r.table = frh->table;
            r.source_prefix = frh->src_len;
            r.destination_prefix = frh->dst_len;
            attributes(h, sizeof(fib_rule_hdr),
                       [&](unsigned type, const void* data, std::size_t n) {
                           switch (type) {
                               case FRA_PRIORITY:
                                   r.priority = read_value<std::uint32_t>(data, n);
                                   break;
                               case FRA_TABLE:
                                   r.table = read_value<std::uint32_t>(data, n);
                                   break;
                               case FRA_IIFNAME:
                                   // strnlen stops at the payload's end, so a name without a
                                   // terminating NUL stays in bounds.
                                   r.in_link.assign(static_cast<const char*>(data),
                                                    strnlen(static_cast<const char*>(data), n));
                                   break;
                               case FRA_PROTOCOL:
                                   r.protocol = read_value<std::uint8_t>(data, n);
                                   break;
                               case FRA_SRC:
                                   read_bytes(data, n, r.source);
                                   break;
                               case FRA_DST:
                                   read_bytes(data, n, r.destination);
                                   break;
                               case FRA_FWMARK:
                                   r.mark = read_value<std::uint32_t>(data, n);
                                   break;
                               case FRA_FWMASK:
                                   r.mark_mask = read_value<std::uint32_t>(data, n);
                                   break;
                               default:
                                   break;
                           }
                       });
            out.push_back(r);
        });
    return listed(err, out);
}

std::uint32_t add_ipv6_rule(const Ipv6Rule& r) {
    // NLM_F_EXCL makes an existing rule an EEXIST, which fail_errno turns into
    // kErrorObjectAlreadyExists.
    Message m = rule_message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r);
    return request(m);
}

std::uint32_t delete_ipv6_rule(const Ipv6Rule& r) {
    // No create flags: the kernel deletes the rule matching these fields.
    Message m = rule_message(RTM_DELRULE, 0, r);
    return request(m);
}

}  // namespace plat
