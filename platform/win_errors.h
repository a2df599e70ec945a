// Error values that the system's logic branches on. The platform layer maps
// errno to these and keeps them as the calling thread's last error.
#pragma once

#include <cstdint>

namespace plat {

constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr std::uint32_t kErrorBadArguments = 160;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
constexpr std::uint32_t kErrorCancelled = 1223;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;
constexpr std::uint32_t kWsaEInterrupted = 10004;
constexpr std::uint32_t kWsaEWouldBlock = 10035;
constexpr std::uint32_t kWsaEInProgress = 10036;
constexpr std::uint32_t kWsaEAlready = 10037;
constexpr std::uint32_t kWsaENotSock = 10038;
constexpr std::uint32_t kWsaEMsgSize = 10040;
constexpr std::uint32_t kWsaEAddrInUse = 10048;
constexpr std::uint32_t kWsaEAddrNotAvail = 10049;
constexpr std::uint32_t kWsaENetDown = 10050;
constexpr std::uint32_t kWsaENetUnreach = 10051;
constexpr std::uint32_t kWsaEConnAborted = 10053;
constexpr std::uint32_t kWsaEConnReset = 10054;
constexpr std::uint32_t kWsaENoBufs = 10055;
constexpr std::uint32_t kWsaENotConn = 10057;
constexpr std::uint32_t kWsaETimedOut = 10060;
constexpr std::uint32_t kWsaEConnRefused = 10061;
constexpr std::uint32_t kWsaEHostUnreach = 10065;

// The calling thread's last error (the value Windows code reads with GetLastError).
std::uint32_t get_last_error();
void set_last_error(std::uint32_t code);

// Maps an errno value to the error value above that Windows would report for
// the same failure; unknown values map to 0x20000000 | errno so they stay distinct.
std::uint32_t error_from_errno(int err);

// Sets the last error from errno and returns it.
std::uint32_t set_last_error_from_errno();

}  // namespace plat
