// UDP replies injected into the stack as if they came from the remote party.
#include <cstring>

#include "engine/lwip/engine_stack.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"

namespace engine_stack {

namespace {
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kReplyTtl = 255;
// Largest payload whose IPv4 packet length still fits 16 bits.
constexpr std::size_t kMaxPayload = 0xFFFF - IP_HLEN - kUdpHeader;
}  // namespace

void udp_reply_output(std::uint32_t src_ip, std::uint16_t src_port, std::uint32_t dst_ip,
                      std::uint16_t dst_port, const std::uint8_t* payload, std::size_t length) {
    if (length > kMaxPayload || netif_default == nullptr)
        return;
    const u16_t udp_len = static_cast<u16_t>(length + kUdpHeader);
    pbuf* p = pbuf_alloc(PBUF_IP, udp_len, PBUF_RAM);
    if (p == nullptr)
        return;
    auto* udp = static_cast<std::uint8_t*>(p->payload);
    std::memcpy(udp, &src_port, 2);
    std::memcpy(udp + 2, &dst_port, 2);
    const u16_t len_net = lwip_htons(udp_len);
    std::memcpy(udp + 4, &len_net, 2);
    std::memset(udp + 6, 0, 2);
    if (length > 0)
        std::memcpy(udp + kUdpHeader, payload, length);
    ip4_addr_t src;
    ip4_addr_t dst;
    ip4_addr_set_u32(&src, src_ip);
    ip4_addr_set_u32(&dst, dst_ip);
    u16_t sum = inet_chksum_pseudo(p, kProtoUdp, udp_len, &src, &dst);
    if (sum == 0)
        sum = 0xFFFF;  // zero means "no checksum" in UDP
    std::memcpy(udp + 6, &sum, 2);
    ip4_output_if(p, &src, &dst, kReplyTtl, 0, kProtoUdp, netif_default);
    pbuf_free(p);
}

}  // namespace engine_stack
