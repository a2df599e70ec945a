#include "platform/win_errors.h"

#include <cerrno>

namespace plat {
namespace {
thread_local std::uint32_t t_last_error = 0;
}

std::uint32_t get_last_error() {
    return t_last_error;
}

void set_last_error(std::uint32_t code) {
    t_last_error = code;
}

std::uint32_t error_from_errno(int err) {
    switch (err) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case ENOSYS:
        case EOPNOTSUPP:
            return kErrorNotSupported;
        case EINVAL:
            return kErrorInvalidParameter;
        case ENAMETOOLONG:
        case ERANGE:
            return kErrorBufferOverflow;
        case EEXIST:
            return kErrorAlreadyExists;
        case EILSEQ:
            return kErrorNoUnicodeTranslation;
        case EINTR:
            return kWsaEInterrupted;
        case EAGAIN:
            return kWsaEWouldBlock;
        case EINPROGRESS:
            return kWsaEInProgress;
        case EALREADY:
            return kWsaEAlready;
        case ENOTSOCK:
            return kWsaENotSock;
        case EMSGSIZE:
            return kWsaEMsgSize;
        case EADDRINUSE:
            return kWsaEAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaEAddrNotAvail;
        case ENETDOWN:
            return kWsaENetDown;
        case ENETUNREACH:
            return kWsaENetUnreach;
        case ECONNABORTED:
            return kWsaEConnAborted;
        case ECONNRESET:
        case EPIPE:
            return kWsaEConnReset;
        case ENOBUFS:
            return kWsaENoBufs;
        case ENOTCONN:
            return kWsaENotConn;
        case ETIMEDOUT:
            return kWsaETimedOut;
        case ECONNREFUSED:
            return kWsaEConnRefused;
        case EHOSTUNREACH:
            return kWsaEHostUnreach;
        default:
            return 0x20000000u | static_cast<std::uint32_t>(err);
    }
}

std::uint32_t set_last_error_from_errno() {
    std::uint32_t code = error_from_errno(errno);
    t_last_error = code;
    return code;
}

}  // namespace plat
