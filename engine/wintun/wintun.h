// The adapter library "libwintun.so": a layer-3 virtual adapter with packet
// rings, built by this project over /dev/net/tun. Its 14 entry points keep the
// calling conventions and results of the adapter library the engine's capture
// mode was written for; names and texts are UTF-16, a failed call reports its
// reason in errno (the engine maps it, see wintun_loader.h):
//
//   EEXIST  an adapter of that name exists already (create)
//   ENOENT  no adapter of ours has that name (open)
//   EAGAIN  no packet waiting (receive)
//   ENOBUFS the send ring has no room for the packet (allocate)
//
// An adapter is a TUN device named by the adapter name, tagged as ours by its
// interface alias; everything happens in the network namespace of the calling
// thread. Needs CAP_NET_ADMIN. An adapter made by WintunCreateAdapter is not
// persistent: it lives as long as the creating handle (or a session of it) is
// open, so when the process dies, however it dies, the kernel removes the
// device and every route through it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WintunAdapter* WINTUN_ADAPTER_HANDLE;
typedef struct WintunSession* WINTUN_SESSION_HANDLE;

// A GUID as the adapter's creator gives it.
typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} WINTUN_GUID;

// Locally unique identifier of an interface: bits 24-47 hold the interface
// index, bits 48-63 the interface type.
typedef union {
    uint64_t Value;
} WINTUN_NET_LUID;

typedef enum {
    WINTUN_LOG_INFO = 0,
    WINTUN_LOG_WARN = 1,
    WINTUN_LOG_ERR = 2,
} WINTUN_LOGGER_LEVEL;

typedef void (*WINTUN_LOGGER_CALLBACK)(WINTUN_LOGGER_LEVEL level, uint64_t timestamp,
                                       const char16_t* message);

// Smallest and largest ring capacity (powers of two only) and the largest packet.
#define WINTUN_MIN_RING_CAPACITY 0x20000u
#define WINTUN_MAX_RING_CAPACITY 0x4000000u
#define WINTUN_MAX_IP_PACKET_SIZE 0xFFFFu

// The interface index carried by a LUID.
static inline uint32_t wintun_luid_if_index(WINTUN_NET_LUID luid) {
    return (uint32_t)((luid.Value >> 24) & 0xFFFFFFu);
}

typedef WINTUN_ADAPTER_HANDLE (*WINTUN_CREATE_ADAPTER_FUNC)(const char16_t* name,
                                                            const char16_t* tunnel_type,
                                                            const WINTUN_GUID* requested_guid);
typedef void (*WINTUN_CLOSE_ADAPTER_FUNC)(WINTUN_ADAPTER_HANDLE adapter);
typedef WINTUN_ADAPTER_HANDLE (*WINTUN_OPEN_ADAPTER_FUNC)(const char16_t* name);
typedef void (*WINTUN_GET_ADAPTER_LUID_FUNC)(WINTUN_ADAPTER_HANDLE adapter, WINTUN_NET_LUID* luid);
typedef uint32_t (*WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC)(void);
typedef int (*WINTUN_DELETE_DRIVER_FUNC)(void);
typedef void (*WINTUN_SET_LOGGER_FUNC)(WINTUN_LOGGER_CALLBACK logger);
typedef WINTUN_SESSION_HANDLE (*WINTUN_START_SESSION_FUNC)(WINTUN_ADAPTER_HANDLE adapter,
                                                           uint32_t capacity);
typedef void (*WINTUN_END_SESSION_FUNC)(WINTUN_SESSION_HANDLE session);
typedef int (*WINTUN_GET_READ_WAIT_EVENT_FUNC)(WINTUN_SESSION_HANDLE session);
typedef uint8_t* (*WINTUN_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session,
                                               uint32_t* packet_size);
typedef void (*WINTUN_RELEASE_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session,
                                                   const uint8_t* packet);
typedef uint8_t* (*WINTUN_ALLOCATE_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session,
                                                     uint32_t packet_size);
typedef void (*WINTUN_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);

// Creates the adapter: a TUN device of that name (at most 15 bytes), tagged as
// ours with the tunnel type and GUID, held open by the handle (not
// persistent). NULL with EEXIST when an interface of that name exists.
WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnel_type,
                                          const WINTUN_GUID* requested_guid);
// Releases the handle; an adapter this handle created is removed with it.
void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter);
// An existing adapter of ours by name; NULL with ENOENT when there is none.
WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t* name);
void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, WINTUN_NET_LUID* luid);
// The running kernel's version as (major << 16) | minor; 0 with ENOENT when
// the kernel offers no TUN devices.
uint32_t WintunGetRunningDriverVersion(void);
// Removes every adapter of ours in the namespace (never another TUN device);
// nonzero when all of them could be removed.
int WintunDeleteDriver(void);
void WintunSetLogger(WINTUN_LOGGER_CALLBACK logger);
// Attaches to the adapter and brings its link up. capacity: a power of two
// from WINTUN_MIN_RING_CAPACITY to WINTUN_MAX_RING_CAPACITY (EINVAL otherwise).
WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity);
void WintunEndSession(WINTUN_SESSION_HANDLE session);
// A descriptor that polls readable while packets wait (owned by the session).
int WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session);
// The next packet (valid until released), or NULL with EAGAIN when none waits.
// A large TCP segment the kernel hands over in one read comes out as the
// MTU-sized packets it stands for, one per call.
uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* packet_size);
void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
// Room for one packet in the send ring, or NULL with ENOBUFS when the ring is
// full (EINVAL for a packet over WINTUN_MAX_IP_PACKET_SIZE). Packets leave in
// the order of their allocation.
uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size);
// Marks the packet ready; the ready packets at the front of the ring leave
// now. Packets made ready together (a later one sent before an earlier one)
// leave in one go: consecutive segments of one TCP connection among them
// reach the kernel as one large segment, which it cuts back into the same
// packets (tun_offload.h).
void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet);

#ifdef __cplusplus
}
#endif
