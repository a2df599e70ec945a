/*
 * Loads the adapter library with dlopen, binds its 14 entry points by name into a WintunApi, and
 * turns the library's errno results and log lines into the engine's error codes and log.
 * load_wintun_library fills the caller's api only when every name resolves, then routes the
 * library's logging to wintun_console_logger. free_wintun_library detaches that logger before
 * unloading.
 */
#include "engine/wintun/wintun_loader.h"

#include <dlfcn.h>

#include <cerrno>
#include <string_view>

#include "platform/win_errors.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"

// Index i here must name the field that load_wintun_library resolves with index i, so reordering
// this table without the calls binds the wrong function to a field.
const char* const kWintunEntryPoints[kWintunEntryPointCount] = {
    "WintunCreateAdapter",
    "WintunCloseAdapter",
    "WintunOpenAdapter",
    "WintunGetAdapterLUID",
    "WintunGetRunningDriverVersion",
    "WintunDeleteDriver",
    "WintunSetLogger",
    "WintunStartSession",
    "WintunEndSession",
    "WintunGetReadWaitEvent",
    "WintunReceivePacket",
    "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket",
    "WintunSendPacket",
};

namespace {

template <class F>
bool resolve(void* library, int index, F& out) {
    out = reinterpret_cast<F>(dlsym(library, kWintunEntryPoints[index]));
    return out != nullptr;
}

}  // namespace

int load_wintun_library(WintunApi& api, const std::string& folder) {
    // Emptied first, so every failure path leaves all pointers and library null.
    api = WintunApi();
    std::string path = util::path_join(folder, kWintunLibraryName);
    // RTLD_NOW: every symbol the library needs is bound here, not at a first
    // call on the packet path.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::uint32_t error = 0;
    if (!library) {
        error = kErrorModNotFound;
    } else {
        // Resolved into a local: the && chain stops at the first missing name, and a partly filled
        // table never reaches api.
        WintunApi a;
        a.library = library;
        bool ok =
            resolve(library, 0, a.CreateAdapter) && resolve(library, 1, a.CloseAdapter) &&
            resolve(library, 2, a.OpenAdapter) && resolve(library, 3, a.GetAdapterLUID) &&
            resolve(library, 4, a.GetRunningDriverVersion) && resolve(library, 5, a.DeleteDriver) &&
            resolve(library, 6, a.SetLogger) && resolve(library, 7, a.StartSession) &&
            resolve(library, 8, a.EndSession) && resolve(library, 9, a.GetReadWaitEvent) &&
            resolve(library, 10, a.ReceivePacket) && resolve(library, 11, a.ReleaseReceivePacket) &&
            resolve(library, 12, a.AllocateSendPacket) && resolve(library, 13, a.SendPacket);
        if (ok) {
            api = a;
        } else {
            error = kErrorProcNotFound;
            // Only a is partly filled, so unloading here leaves no live pointer into the library.
            dlclose(library);
        }
    }
    if (error != 0) {
        plat::set_last_error(error);
        LOG_ERROR("Failed to initialize Wintun error:%u", error);
        return -1;
    }
    // Set only after success, through the pointer just bound, so the library's own log lines start
    // with the session setup that follows.
    api.SetLogger(wintun_console_logger);
    LOG_INFO("Wintun library loaded");
    return 0;
}

void free_wintun_library(WintunApi& api) {
    if (api.library) {
        // The library is told to stop calling back into the engine before it is unloaded.
        api.SetLogger(nullptr);
        dlclose(api.library);
    }
    api = WintunApi();
}

// For example, an empty receive sets EAGAIN, which comes back as kErrorNoMoreItems rather than the
// platform's generic errno mapping.
std::uint32_t wintun_error(int err) {
    switch (err) {
        case EEXIST:
            return plat::kErrorAlreadyExists;
        case ENOENT:
            return plat::kErrorNotFound;
        case EAGAIN:
            return plat::kErrorNoMoreItems;
        case ENOBUFS:
            return plat::kErrorBufferOverflow;
        default:
            return plat::error_from_errno(err);
    }
}

void wintun_console_logger(WINTUN_LOGGER_LEVEL level, std::uint64_t, const char16_t* message) {
    if (!message)
        return;
    std::string text;
    try {
        text = util::wide_to_oem(std::u16string_view(message));
    } catch (...) {
        return;  // a message that cannot be converted is not worth a crash
    }
    switch (level) {
        case WINTUN_LOG_INFO:
            LOG_INFO("[%c] %s\n", 'i', text.c_str());
            break;
        case WINTUN_LOG_WARN:
            LOG_WARN("[%c] %s\n", '-', text.c_str());
            break;
        case WINTUN_LOG_ERR:
            LOG_ERROR("[%c] %s\n", '!', text.c_str());
            break;
        default:
            LOG_ERROR("[*] %s\n", text.c_str());
            break;
    }
}
