/*
 * Reads and changes links, IPv4 addresses, routes and policy rules through libnl, plus driver
 * details by ethtool ioctl and an identifier for the calling thread's network namespace. Listings
 * each connect a new socket, let libnl fill a cache by dump and copy the entries into the caller's
 * vector. Changes build a libnl object (build_route, build_rule, an address or link), let libnl
 * turn it into a request message and pass that to request. request waits for the kernel's
 * acknowledgement or error through its own callbacks. Failures leave a last error through
 * fail_errno or fail_nl, and successes clear it.
 */
#include "platform/netlink.h"

#include <linux/ethtool.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/win_errors.h"

namespace plat {
namespace {

// These deleters let unique_ptr release libnl objects on every early return.
struct SockFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct AddrPut {
    void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct MsgFree {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using Addr = std::unique_ptr<nl_addr, AddrPut>;
using Msg = std::unique_ptr<nl_msg, MsgFree>;

// Keeps a failure as the thread's last error and gives it back.
std::uint32_t fail_errno(int err) {
    // An existing route, address or rule: the IP Helper's "object exists".
    std::uint32_t code = err == EEXIST ? kErrorObjectAlreadyExists : error_from_errno(err);
    set_last_error(code);
    return code;
}

// libnl's own error numbers, for the few places where only they are known.
std::uint32_t fail_nl(int nl_err) {
    // libnl returns negative NLE codes, so the sign is dropped first. Example: -NLE_EXIST becomes
    // EEXIST and then kErrorObjectAlreadyExists. Anything not listed becomes EIO.
    switch (nl_err < 0 ? -nl_err : nl_err) {
        case NLE_PERM:
        case NLE_NOACCESS:
            return fail_errno(EPERM);
        case NLE_NOMEM:
            return fail_errno(ENOMEM);
        case NLE_EXIST:
            return fail_errno(EEXIST);
        case NLE_INVAL:
            return fail_errno(EINVAL);
        case NLE_OBJ_NOTFOUND:
            return fail_errno(ESRCH);
        default:
            return fail_errno(EIO);
    }
}

// On a failed connect, out still holds the allocated socket, which its deleter frees.
std::uint32_t connect(Sock& out) {
    out.reset(nl_socket_alloc());
    if (!out)
        return fail_errno(ENOMEM);
    int rc = nl_connect(out.get(), NETLINK_ROUTE);
    if (rc < 0)
        return fail_nl(rc);
    return 0;
}

// The four bytes of address as held in memory become the address, and addr_value reads them back
// the same way, so the byte order a caller uses round-trips.
Addr ipv4_addr(std::uint32_t address, int prefix) {
    Addr a(nl_addr_build(AF_INET, &address, sizeof address));
    if (a)
        nl_addr_set_prefixlen(a.get(), prefix);
    return a;
}

// Gives 0 for a missing, non-IPv4 or wrongly sized address. A default route without a destination
// therefore reads 0.
std::uint32_t addr_value(nl_addr* a) {
    if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4)
        return 0;
    std::uint32_t v = 0;
    std::memcpy(&v, nl_addr_get_binary_addr(a), 4);
    return v;
}

// Stores the kernel's error as a positive errno and stops reading.
int on_error(sockaddr_nl*, nlmsgerr* e, void* arg) {
    *static_cast<int*>(arg) = e->error < 0 ? -e->error : e->error;
    return NL_STOP;
}

// The acknowledgement means success, so the result becomes 0.
int on_ack(nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
}

// Sends one request and waits for the kernel's answer; the answer's errno
// (0 for success) is the result, so callers see the kernel's own reason.
std::uint32_t request(nl_msg* msg) {
    Sock sk;
    if (std::uint32_t err = connect(sk))
        return err;
    // -1 means no answer yet; either callback moves it to 0 or a positive errno.
    int result = -1;
    // The socket's callbacks are cloned so the custom handlers stay on this request's copy. The
    // reference taken by nl_socket_get_cb is dropped once cloned.
    nl_cb* own = nl_socket_get_cb(sk.get());  // takes a reference
    std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(own ? nl_cb_clone(own) : nullptr, nl_cb_put);
    if (own)
        nl_cb_put(own);
    if (!cb)
        return fail_errno(ENOMEM);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &result);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_ack, &result);
    int rc = nl_send_auto(sk.get(), msg);
    if (rc < 0)
        return fail_nl(rc);
    // nl_recvmsgs can return before the answer arrives, so it is called again. A receive error
    // counts only while no answer has been stored.
    while (result < 0) {
        rc = nl_recvmsgs(sk.get(), cb.get());
        if (rc < 0 && result < 0)
            return fail_nl(rc);
    }
    if (result != 0)
        return fail_errno(result);
    set_last_error(0);
    return 0;
}

using RoutePtr = std::unique_ptr<rtnl_route, void (*)(rtnl_route*)>;

// The route object for a request; nullptr when memory ran out.
RoutePtr build_route(const Ipv4Route& r, bool for_add) {
    // The table goes through libnl whole, so values above 255 are kept.
    RoutePtr route(rtnl_route_alloc(), rtnl_route_put);
    if (!route)
        return route;
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), r.table);
    Addr dst = ipv4_addr(r.destination, r.prefix);
    if (!dst)
        return RoutePtr(nullptr, rtnl_route_put);
    rtnl_route_set_dst(route.get(), dst.get());
    rtnl_route_set_priority(route.get(), r.priority);
    rtnl_route_set_protocol(route.get(), r.protocol);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    // The scope is set only when adding: link scope without a gateway, universe with one. A delete
    // leaves it unset.
    if (for_add)
        rtnl_route_set_scope(route.get(), r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    // Once added, the nexthop belongs to the route; it is freed by hand only on the failure path
    // before that.
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (!nh)
        return RoutePtr(nullptr, rtnl_route_put);
    rtnl_route_nh_set_ifindex(nh, static_cast<int>(r.if_index));
    if (r.gateway) {
        Addr gw = ipv4_addr(r.gateway, 32);
        if (!gw) {
            rtnl_route_nh_free(nh);
            return RoutePtr(nullptr, rtnl_route_put);
        }
        rtnl_route_nh_set_gateway(nh, gw.get());
    }
    if (r.onlink && for_add)
        rtnl_route_nh_set_flags(nh, RTNH_F_ONLINK);
    rtnl_route_add_nexthop(route.get(), nh);
    return route;
}

using RulePtr = std::unique_ptr<rtnl_rule, void (*)(rtnl_rule*)>;
// The header's action constants must equal the kernel's FR_ACT values, because r.action is passed
// through unchanged.
static_assert(kRuleLookUpTable == FR_ACT_TO_TBL && kRuleNothing == FR_ACT_NOP);

RulePtr build_rule(const Ipv4Rule& r) {
    RulePtr rule(rtnl_rule_alloc(), rtnl_rule_put);
    if (!rule)
        return rule;
    rtnl_rule_set_family(rule.get(), AF_INET);
    rtnl_rule_set_prio(rule.get(), r.priority);
    // Table 0 is left unset rather than sent.
    if (r.table != 0)
        rtnl_rule_set_table(rule.get(), r.table);
    rtnl_rule_set_action(rule.get(), r.action);
    if (!r.in_link.empty() && rtnl_rule_set_iif(rule.get(), r.in_link.c_str()) < 0)
        return RulePtr(nullptr, rtnl_rule_put);
    if (r.protocol != 0 && rtnl_rule_set_protocol(rule.get(), r.protocol) < 0)
        return RulePtr(nullptr, rtnl_rule_put);
    // A mark of 0 is not sent; no mask is ever set on the rule object.
    if (r.mark != 0)
        rtnl_rule_set_mark(rule.get(), r.mark);
    if (r.source_prefix > 0) {
        Addr src = ipv4_addr(r.source, r.source_prefix);
        if (!src || rtnl_rule_set_src(rule.get(), src.get()) < 0)
            return RulePtr(nullptr, rtnl_rule_put);
    }
    return rule;
}

// What libnl's rule object cannot hold: the uid range, its inversion and the
// suppressed prefix length, added to the request it built.
int add_rule_extras(nl_msg* msg, const Ipv4Rule& r) {
    // The uid range goes in as FRA_UID_RANGE. Inversion sets FIB_RULE_INVERT in the fixed header
    // of the message libnl already built.
    if (r.uids) {
        const fib_rule_uid_range range{r.uid_first, r.uid_last};
        if (int rc = nla_put(msg, FRA_UID_RANGE, sizeof(range), &range); rc < 0)
            return rc;
        if (r.not_uids)
            static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(msg)))->flags |= FIB_RULE_INVERT;
    }
    // A negative suppress_prefix sends nothing.
    if (r.suppress_prefix >= 0)
        return nla_put_u32(msg, FRA_SUPPRESS_PREFIXLEN,
                           static_cast<std::uint32_t>(r.suppress_prefix));
    return 0;
}

}  // namespace

std::uint32_t list_links(std::vector<LinkEntry>& out) {
    out.clear();
    Sock sk;
    if (std::uint32_t err = connect(sk))
        return err;
    nl_cache* raw = nullptr;
    // AF_UNSPEC lists the links of every kind.
    int rc = rtnl_link_alloc_cache(sk.get(), AF_UNSPEC, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Cache cache(raw);
    for (nl_object* o = nl_cache_get_first(raw); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        LinkEntry e;
        e.index = static_cast<std::uint32_t>(rtnl_link_get_ifindex(link));
        const char* name = rtnl_link_get_name(link);
        e.name = name ? name : "";
        e.arp_type = rtnl_link_get_arptype(link);
        e.flags = rtnl_link_get_flags(link);
        const char* kind = rtnl_link_get_type(link);
        e.kind = kind ? kind : "";
        const char* alias = rtnl_link_get_ifalias(link);
        e.alias = alias ? alias : "";
        out.push_back(std::move(e));
    }
    // Entries are sorted by ifindex, so the order does not depend on how the cache was filled.
    std::sort(out.begin(), out.end(),
              [](const LinkEntry& a, const LinkEntry& b) { return a.index < b.index; });
    set_last_error(0);
    return 0;
}

std::uint32_t list_ipv4_addresses(std::vector<Ipv4Address>& out) {
    out.clear();
    Sock sk;
    if (std::uint32_t err = connect(sk))
        return err;
    nl_cache* raw = nullptr;
    int rc = rtnl_addr_alloc_cache(sk.get(), &raw);
    if (rc < 0)
        return fail_nl(rc);
    Cache cache(raw);
    for (nl_object* o = nl_cache_get_first(raw); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        // The address cache holds every family; only IPv4 entries are kept.
        if (rtnl_addr_get_family(a) != AF_INET)
            continue;
        Ipv4Address e;
        e.index = static_cast<std::uint32_t>(rtnl_addr_get_ifindex(a));
        // The local address is read, not the peer.
        e.address = addr_value(rtnl_addr_get_local(a));
        e.prefix = rtnl_addr_get_prefixlen(a);
        out.push_back(e);
    }
    set_last_error(0);
    return 0;
}

std::uint32_t list_ipv4_routes(std::vector<Ipv4Route>& out) {
    out.clear();
    Sock sk;
    if (std::uint32_t err = connect(sk))
        return err;
    nl_cache* raw = nullptr;
    int rc = rtnl_route_alloc_cache(sk.get(), AF_INET, 0, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Cache cache(raw);
    for (nl_object* o = nl_cache_get_first(raw); o; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        Ipv4Route e;
        e.table = rtnl_route_get_table(r);
        nl_addr* dst = rtnl_route_get_dst(r);
        e.destination = addr_value(dst);
        // A route without a destination is the default route, with prefix 0.
        e.prefix = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
        e.priority = rtnl_route_get_priority(r);
        e.protocol = rtnl_route_get_protocol(r);
        e.scope = rtnl_route_get_scope(r);
        e.type = rtnl_route_get_type(r);
        // Only the first nexthop is read, so a multipath route shows one interface and gateway.
        if (rtnl_route_get_nnexthops(r) > 0) {
            rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
            e.if_index = static_cast<std::uint32_t>(rtnl_route_nh_get_ifindex(nh));
            e.gateway = addr_value(rtnl_route_nh_get_gateway(nh));
            e.onlink = (rtnl_route_nh_get_flags(nh) & RTNH_F_ONLINK) != 0;
        }
        out.push_back(e);
    }
    set_last_error(0);
    return 0;
}

std::uint32_t add_ipv4_route(const Ipv4Route& r) {
    RoutePtr route = build_route(r, true);
    if (!route)
        return fail_errno(ENOMEM);
    nl_msg* raw = nullptr;
    int rc = rtnl_route_build_add_request(route.get(), NLM_F_CREATE | NLM_F_EXCL, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    return request(msg.get());
}

std::uint32_t delete_ipv4_route(const Ipv4Route& r) {
    RoutePtr route = build_route(r, false);
    if (!route)
        return fail_errno(ENOMEM);
    nl_msg* raw = nullptr;
    int rc = rtnl_route_build_del_request(route.get(), 0, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    return request(msg.get());
}

std::uint32_t add_ipv4_address(std::uint32_t if_index, std::uint32_t address, int prefix) {
    std::unique_ptr<rtnl_addr, void (*)(rtnl_addr*)> a(rtnl_addr_alloc(), rtnl_addr_put);
    Addr local = ipv4_addr(address, prefix);
    if (!a || !local)
        return fail_errno(ENOMEM);
    rtnl_addr_set_family(a.get(), AF_INET);
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(if_index));
    rtnl_addr_set_local(a.get(), local.get());
    rtnl_addr_set_prefixlen(a.get(), prefix);
    nl_msg* raw = nullptr;
    int rc = rtnl_addr_build_add_request(a.get(), NLM_F_CREATE | NLM_F_EXCL, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    return request(msg.get());
}

std::uint32_t set_link_up(std::uint32_t if_index) {
    std::unique_ptr<rtnl_link, void (*)(rtnl_link*)> orig(rtnl_link_alloc(), rtnl_link_put);
    std::unique_ptr<rtnl_link, void (*)(rtnl_link*)> change(rtnl_link_alloc(), rtnl_link_put);
    if (!orig || !change)
        return fail_errno(ENOMEM);
    rtnl_link_set_ifindex(orig.get(), static_cast<int>(if_index));
    rtnl_link_set_flags(change.get(), IFF_UP);
    nl_msg* raw = nullptr;
    int rc = rtnl_link_build_change_request(orig.get(), change.get(), 0, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    return request(msg.get());
}

std::uint32_t list_ipv4_rules(std::vector<Ipv4Rule>& out) {
    out.clear();
    Sock sk;
    if (std::uint32_t err = connect(sk))
        return err;
    nl_cache* raw = nullptr;
    int rc = rtnl_rule_alloc_cache(sk.get(), AF_INET, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Cache cache(raw);
    for (nl_object* o = nl_cache_get_first(raw); o; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_rule*>(o);
        // libnl's rule cache holds the rules of every family.
        if (rtnl_rule_get_family(r) != AF_INET)
            continue;
        Ipv4Rule e;
        e.priority = rtnl_rule_get_prio(r);
        e.table = rtnl_rule_get_table(r);
        nl_addr* src = rtnl_rule_get_src(r);
        e.source = addr_value(src);
        e.source_prefix = src ? static_cast<int>(nl_addr_get_prefixlen(src)) : 0;
        e.action = rtnl_rule_get_action(r);
        if (const char* iif = rtnl_rule_get_iif(r))
            e.in_link = iif;
        // The protocol is copied only when libnl has one.
        std::uint8_t protocol = 0;
        if (rtnl_rule_get_protocol(r, &protocol) == 0)
            e.protocol = protocol;
        // libnl says "not given" with all bits set, which the kernel never
        // lists (it lists no mark of 0).
        const std::uint32_t mark = rtnl_rule_get_mark(r);
        // Example: 0xffffffff (not given) reads as 0, and any other mark is kept as is.
        e.mark = mark == 0xffffffffu ? 0 : mark;
        out.push_back(e);
    }
    set_last_error(0);
    return 0;
}

std::uint32_t add_ipv4_rule(const Ipv4Rule& r) {
    RulePtr rule = build_rule(r);
    if (!rule)
        return fail_errno(ENOMEM);
    nl_msg* raw = nullptr;
    int rc = rtnl_rule_build_add_request(rule.get(), NLM_F_CREATE | NLM_F_EXCL, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    // The extras are appended after libnl builds the message. Delete below does the same, so its
    // message carries the same uid range and suppress length as the add did.
    if ((rc = add_rule_extras(msg.get(), r)) < 0)
        return fail_nl(rc);
    return request(msg.get());
}

std::uint32_t delete_ipv4_rule(const Ipv4Rule& r) {
    RulePtr rule = build_rule(r);
    if (!rule)
        return fail_errno(ENOMEM);
    nl_msg* raw = nullptr;
    int rc = rtnl_rule_build_delete_request(rule.get(), 0, &raw);
    if (rc < 0)
        return fail_nl(rc);
    Msg msg(raw);
    if ((rc = add_rule_extras(msg.get(), r)) < 0)
        return fail_nl(rc);
    return request(msg.get());
}

bool link_driver(const std::string& name, std::string& driver, std::string& bus_info) {
    // The name plus its NUL must fit IFNAMSIZ. ifr is zeroed, so the copied name stays terminated.
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    close(fd);
    if (!ok)
        return false;
    // strnlen bounds the copy in case a field fills its whole array with no NUL.
    driver.assign(info.driver, strnlen(info.driver, sizeof info.driver));
    bus_info.assign(info.bus_info, strnlen(info.bus_info, sizeof info.bus_info));
    return true;
}

// The device and inode of the thread's namespace link form the identifier. "0" is returned when
// stat fails.
std::string net_namespace_id() {
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) != 0)
        return "0";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace plat
