// The engine's side of the adapter library: loads "libwintun.so" from the
// program's own folder and resolves its 14 entry points, all required.
#pragma once

#include <cstdint>
#include <string>

#include "engine/wintun/wintun.h"

inline constexpr const char* kWintunLibraryName = "libwintun.so";
inline constexpr int kWintunEntryPointCount = 14;
// In the order they are resolved.
extern const char* const kWintunEntryPoints[kWintunEntryPointCount];

// System error codes of a failed load.
inline constexpr std::uint32_t kErrorModNotFound = 126;   // no library
inline constexpr std::uint32_t kErrorProcNotFound = 127;  // an entry point is missing

struct WintunApi {
    void* library = nullptr;
    WINTUN_CREATE_ADAPTER_FUNC CreateAdapter = nullptr;
    WINTUN_CLOSE_ADAPTER_FUNC CloseAdapter = nullptr;
    WINTUN_OPEN_ADAPTER_FUNC OpenAdapter = nullptr;
    WINTUN_GET_ADAPTER_LUID_FUNC GetAdapterLUID = nullptr;
    WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC GetRunningDriverVersion = nullptr;
    WINTUN_DELETE_DRIVER_FUNC DeleteDriver = nullptr;
    WINTUN_SET_LOGGER_FUNC SetLogger = nullptr;
    WINTUN_START_SESSION_FUNC StartSession = nullptr;
    WINTUN_END_SESSION_FUNC EndSession = nullptr;
    WINTUN_GET_READ_WAIT_EVENT_FUNC GetReadWaitEvent = nullptr;
    WINTUN_RECEIVE_PACKET_FUNC ReceivePacket = nullptr;
    WINTUN_RELEASE_RECEIVE_PACKET_FUNC ReleaseReceivePacket = nullptr;
    WINTUN_ALLOCATE_SEND_PACKET_FUNC AllocateSendPacket = nullptr;
    WINTUN_SEND_PACKET_FUNC SendPacket = nullptr;
};

// Loads folder/libwintun.so (the engine passes its own folder; no other place
// is searched) and resolves the 14 entry points in order. On any failure the
// library is freed, api is left empty, the system error code (126 no library,
// 127 an entry point missing) is the thread's last error, "Failed to
// initialize Wintun error:%u" is logged and the result is -1. On success the
// library logs through wintun_console_logger, "Wintun library loaded" is
// logged, and the result is 0.
int load_wintun_library(WintunApi& api, const std::string& folder);

// Frees the library (when loaded) and empties api.
void free_wintun_library(WintunApi& api);

// The system error code of a failed library call from its errno: EEXIST 183
// (already exists), ENOENT 1168 (not found), EAGAIN 259 (no more items),
// ENOBUFS 111 (buffer overflow); anything else as the platform maps errno.
std::uint32_t wintun_error(int err);

// The library's log lines in the engine's log: info "[i] ...", warning
// "[-] ...", error "[!] ...", an unknown level as error "[*] ...". A call
// without a message is ignored; the time stamp is not used.
void wintun_console_logger(WINTUN_LOGGER_LEVEL level, std::uint64_t timestamp,
                           const char16_t* message);
