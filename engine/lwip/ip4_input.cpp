// The engine's interface input: lwIP 2.1's ip4_input with the engine's
// changes. lwIP's header, length and checksum checks and its reassembly stay;
// the destination is not matched against the interfaces, so every flow an
// application opens ends in this stack; UDP and ICMP echo requests go to the
// stack port's hooks instead of lwIP's UDP layer and echo answer.
#include <cstring>
#include <vector>

#include "engine/lwip/engine_stack.h"
#include "lwip/icmp.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/icmp.h"
#include "lwip/prot/ip4.h"
#include "lwip/stats.h"

namespace engine_stack {
namespace {

UdpHook g_udp_hook = nullptr;
IcmpHook g_icmp_hook = nullptr;

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEcho = 8;
constexpr std::uint8_t kIcmpDestUnreach = 3;
constexpr std::uint8_t kIcmpProtoUnreach = 2;
// Bytes of the offending datagram behind its IP header that an ICMP error quotes.
constexpr u16_t kQuotedPayload = 8;

// A new connection's SYN whose ends are those of a connection this stack
// closed first and still holds in TIME-WAIT (lwIP keeps it for two minutes):
// the application's system has no socket left on that port and reuses it,
// and lwIP would answer each of its SYNs with an ACK and ignore the reset
// that follows, so the connect would wait through every SYN retransmission
// and fail. As Linux does, a SYN whose sequence number lies beyond what the
// old connection received ends the TIME-WAIT, and the listener takes it.
void end_time_wait_for_new_connection(const pbuf* p) {
    if (p->len < 14)
        return;
    const auto* tcp = static_cast<const std::uint8_t*>(p->payload);
    const std::uint8_t flags = tcp[13];
    constexpr std::uint8_t kSyn = 0x02;
    constexpr std::uint8_t kRst = 0x04;
    constexpr std::uint8_t kAck = 0x10;
    if ((flags & (kSyn | kAck | kRst)) != kSyn)
        return;
    const u16_t src_port = static_cast<u16_t>((tcp[0] << 8) | tcp[1]);
    const u16_t dst_port = static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
    const u32_t seqno = (static_cast<u32_t>(tcp[4]) << 24) | (static_cast<u32_t>(tcp[5]) << 16) |
                        (static_cast<u32_t>(tcp[6]) << 8) | tcp[7];
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->remote_port != src_port || pcb->local_port != dst_port ||
            !ip_addr_cmp(&pcb->remote_ip, ip_current_src_addr()) ||
            !ip_addr_cmp(&pcb->local_ip, ip_current_dest_addr()))
            continue;
        if (TCP_SEQ_GT(seqno, pcb->rcv_nxt))
            tcp_abort(pcb);  // in TIME-WAIT: removed and freed, nothing sent
        return;
    }
}

// The whole packet as one contiguous span: the first buffer itself, or a
// copy of the chain into scratch.
const std::uint8_t* contiguous(pbuf* p, std::vector<std::uint8_t>& scratch) {
    if (p->next == nullptr)
        return static_cast<const std::uint8_t*>(p->payload);
    scratch.resize(p->tot_len);
    pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
    return scratch.data();
}

void udp_input_to_hook(pbuf* p) {
    if (p->len < 8 || g_udp_hook == nullptr)
        return;
    const auto* udp = static_cast<const std::uint8_t*>(p->payload);
    const std::uint16_t src_port = static_cast<std::uint16_t>((udp[0] << 8) | udp[1]);
    const std::uint16_t dst_port = static_cast<std::uint16_t>((udp[2] << 8) | udp[3]);
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* whole = contiguous(p, scratch);
    g_udp_hook(ip4_addr_get_u32(ip4_current_src_addr()), src_port,
               ip4_addr_get_u32(ip4_current_dest_addr()), dst_port, whole + 8,
               static_cast<std::size_t>(p->tot_len) - 8);
}

void icmp_input_to_hook(pbuf* p) {
    ICMP_STATS_INC(icmp.recv);
    if (ip_current_header_tot_len() < IP_HLEN || p->len < 4) {
        ICMP_STATS_INC(icmp.lenerr);
        ICMP_STATS_INC(icmp.drop);
        return;
    }
    const std::uint8_t type = static_cast<const std::uint8_t*>(p->payload)[0];
    if (type == kIcmpEcho) {
        if (p->len < 8 || g_icmp_hook == nullptr)
            return;
        std::vector<std::uint8_t> scratch;
        const std::uint8_t* whole = contiguous(p, scratch);
        g_icmp_hook(ip4_addr_get_u32(ip4_current_src_addr()),
                    ip4_addr_get_u32(ip4_current_dest_addr()), whole, p->tot_len);
        return;
    }
    if (type == kIcmpEchoReply)
        return;
    ICMP_STATS_INC(icmp.proterr);
    ICMP_STATS_INC(icmp.drop);
}

// Protocol unreachable for p (positioned at its IP header), sent from the
// packet's own destination so that the sender's kernel takes it as coming
// from the party it addressed. lwIP's icmp_dest_unreach would send it from
// the interface address 127.0.0.1, which a receiving kernel drops.
void send_protocol_unreachable(pbuf* p, u16_t header_len, netif* out) {
    const u16_t quoted = static_cast<u16_t>(
        LWIP_MIN(static_cast<u32_t>(p->tot_len), static_cast<u32_t>(header_len) + kQuotedPayload));
    pbuf* q = pbuf_alloc(PBUF_IP, static_cast<u16_t>(sizeof(icmp_echo_hdr) + quoted), PBUF_RAM);
    if (q == nullptr)
        return;
    auto* icmp = static_cast<std::uint8_t*>(q->payload);
    std::memset(icmp, 0, sizeof(icmp_echo_hdr));
    icmp[0] = kIcmpDestUnreach;
    icmp[1] = kIcmpProtoUnreach;
    pbuf_copy_partial(p, icmp + sizeof(icmp_echo_hdr), quoted, 0);
    const u16_t sum = inet_chksum(icmp, q->len);
    std::memcpy(icmp + 2, &sum, sizeof(sum));
    ip4_addr_t from = *ip4_current_dest_addr();
    ip4_addr_t to = *ip4_current_src_addr();
    ICMP_STATS_INC(icmp.xmit);
    ip4_output_if(q, &from, &to, ICMP_TTL, 0, IP_PROTO_ICMP, out);
    pbuf_free(q);
}

void drop(pbuf* p) {
    pbuf_free(p);
    IP_STATS_INC(ip.drop);
}

}  // namespace

void set_udp_hook(UdpHook hook) {
    g_udp_hook = hook;
}

void set_icmp_hook(IcmpHook hook) {
    g_icmp_hook = hook;
}

err_t ip4_input(pbuf* p, netif* inp) {
    IP_STATS_INC(ip.recv);
    if (inp == nullptr) {
        drop(p);
        return ERR_OK;
    }
    const auto* iphdr = static_cast<const ip_hdr*>(p->payload);
    if (p->len < 1 || IPH_V(iphdr) != 4) {
        IP_STATS_INC(ip.err);
        drop(p);
        return ERR_OK;
    }
    const u16_t hlen = (p->len >= IP_HLEN) ? static_cast<u16_t>(IPH_HL_BYTES(iphdr)) : 0;
    const u16_t total = (p->len >= IP_HLEN) ? lwip_ntohs(IPH_LEN(iphdr)) : 0;
    if (p->len >= IP_HLEN && total < p->tot_len)
        pbuf_realloc(p, total);
    if (p->len < IP_HLEN || hlen > p->len || total > p->tot_len || hlen < IP_HLEN) {
        IP_STATS_INC(ip.lenerr);
        drop(p);
        return ERR_OK;
    }
    if (inet_chksum(iphdr, hlen) != 0) {
        IP_STATS_INC(ip.chkerr);
        drop(p);
        return ERR_OK;
    }
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, iphdr->dest);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, iphdr->src);
    if (ip4_addr_isbroadcast(ip4_current_src_addr(), inp) ||
        ip4_addr_ismulticast(ip4_current_src_addr())) {
        drop(p);
        ip4_addr_set_any(ip4_current_src_addr());
        ip4_addr_set_any(ip4_current_dest_addr());
        return ERR_OK;
    }
    if ((IPH_OFFSET(iphdr) & PP_HTONS(IP_OFFMASK | IP_MF)) != 0) {
        p = ip4_reass(p);
        if (p == nullptr) {
            ip4_addr_set_any(ip4_current_src_addr());
            ip4_addr_set_any(ip4_current_dest_addr());
            return ERR_OK;
        }
        iphdr = static_cast<const ip_hdr*>(p->payload);
    }

    const u16_t header_len = static_cast<u16_t>(IPH_HL_BYTES(iphdr));
    ip_data.current_netif = inp;
    ip_data.current_input_netif = inp;
    ip_data.current_ip4_header = iphdr;
    ip_data.current_ip_header_tot_len = header_len;

    const std::uint8_t proto = IPH_PROTO(iphdr);
    pbuf_remove_header(p, header_len);
    switch (proto) {
        case kProtoUdp:
            udp_input_to_hook(p);
            pbuf_free(p);
            break;
        case kProtoIcmp:
            icmp_input_to_hook(p);
            pbuf_free(p);
            break;
        case kProtoTcp:
            // lwIP hands a segment that matches no connection to a listener
            // on its destination port; the engine's one listener takes every
            // destination port, so the accepted connection gets the port the
            // application connected to.
            if (p->len >= 4 && tcp_listen_pcbs.listen_pcbs != nullptr) {
                const auto* tcp = static_cast<const std::uint8_t*>(p->payload);
                tcp_listen_pcbs.listen_pcbs->local_port =
                    static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
            }
            end_time_wait_for_new_connection(p);
            tcp_input(p, inp);
            break;
        default:
            if (!ip4_addr_isbroadcast(ip4_current_dest_addr(), inp) &&
                !ip4_addr_ismulticast(ip4_current_dest_addr())) {
                pbuf_header_force(p, static_cast<s16_t>(header_len));
                send_protocol_unreachable(p, header_len, inp);
            }
            IP_STATS_INC(ip.proterr);
            drop(p);
            break;
    }

    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip4_addr_set_any(ip4_current_src_addr());
    ip4_addr_set_any(ip4_current_dest_addr());
    return ERR_OK;
}

}  // namespace engine_stack
