/* Settings of the engine's lwIP build. Everything not named here stays as
 * lwIP 2.1 ships it. */
#ifndef VESTORILA_LWIPOPTS_H
#define VESTORILA_LWIPOPTS_H

/* No operating-system layer: the whole stack runs on the stack port's work
 * thread, which also polls the timers. sys_now() comes from the engine. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

/* Buffers and control blocks come from the C heap; no fixed pools. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

/* IPv4 only, with TCP and ICMP. UDP input never reaches lwIP's UDP layer: the
 * engine's input function hands datagrams to the stack port, and replies are
 * built by udp_reply_output. No raw sockets, no IGMP, no link layer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_TCP 1
#define LWIP_ICMP 1
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0

/* Reassembly: at most 46 buffers held across all datagrams being put
 * together; a datagram is dropped after 15 ticks of the 1000 ms timer. */
#define IP_REASSEMBLY 1
#define IP_REASS_MAX_PBUFS 46
#define IP_REASS_MAXAGE 15

/* Checksums verified on input and generated on output, in software. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1

/* TCP. The window is 60 segments with scaling; the unscaled window starts at
 * 65,535. Every SYN that reaches the listener gets a control block. */
#define TCP_MSS 1460
#define TCP_WND (60 * TCP_MSS)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_SND_BUF 66666
#define TCP_TTL 255
#define TCP_QUEUE_OOSEQ 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

#define ICMP_TTL 255

/* The C library provides htons() and friends; lwIP uses its own lwip_ names. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#endif /* VESTORILA_LWIPOPTS_H */
