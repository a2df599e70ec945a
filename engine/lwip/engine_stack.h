// The engine's own functions of its lwIP build: the input function of the
// engine's interface (lwIP's ip4_input with the engine's changes), UDP reply
// injection, and the hooks through which UDP datagrams and ICMP echo requests
// leave the stack. lwIP's own files stay untouched; sys_now() is defined in
// sys_now.cpp. Every function here runs on the stack port's work thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lwip/err.h"

struct netif;
struct pbuf;

namespace engine_stack {

// UDP hook: addresses as they stand in the IP header (network order), ports
// in host order; the payload is valid during the call only.
using UdpHook = void (*)(std::uint32_t src_ip, std::uint16_t src_port, std::uint32_t dst_ip,
                         std::uint16_t dst_port, const std::uint8_t* payload, std::size_t length);
// ICMP hook: the message starts with its type byte; valid during the call.
using IcmpHook = void (*)(std::uint32_t src_ip, std::uint32_t dst_ip, const std::uint8_t* message,
                          std::size_t length);

// Both unset until the stack port sets them.
void set_udp_hook(UdpHook hook);
void set_icmp_hook(IcmpHook hook);

// The input function of the engine's interface. Takes every packet as
// addressed to the input interface, whatever its destination; hands UDP and
// ICMP echo requests to the hooks, TCP to lwIP's tcp_input with the one
// listener taking each segment's destination port, and answers any other
// protocol with a protocol-unreachable message sent from the offending
// packet's destination. Consumes the packet and always returns ERR_OK.
err_t ip4_input(pbuf* p, netif* inp);

// Sends a UDP datagram from src to dst (addresses and ports in network order)
// through netif_default with TTL 255, TOS 0 and a computed UDP checksum.
// Dropped when no buffer can be had, no interface is set, or the datagram
// would not fit an IPv4 packet (payload over 65,507 bytes).
void udp_reply_output(std::uint32_t src_ip, std::uint16_t src_port, std::uint32_t dst_ip,
                      std::uint16_t dst_port, const std::uint8_t* payload, std::size_t length);

}  // namespace engine_stack
