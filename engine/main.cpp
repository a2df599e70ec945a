// ove_trin: the acceleration engine. The main program starts it with the
// local channel's port as its only argument.
#include <malloc.h>
#include <sys/auxv.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/command_line.h"
#include "engine/diagnostic.h"
#include "engine/log_path.h"
#include "engine/route_cleanup.h"
#include "engine/uicoreio.h"
#include "engine/winnetvpn.h"
#include "platform/console_events.h"
#include "platform/crash_report.h"
#include "platform/fd_limit.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_socket.h"

namespace {

constexpr const char* kCrashPrefix = "QuelbrisatCoreDump";
constexpr std::int64_t kLifetimeMs = 99999999;
// Heap arenas of the whole engine. glibc gives threads that allocate at the
// same time arenas of their own, up to eight per core, each keeping its own
// resident pages; a thousand flow threads, which allocate at their start and
// then copy through the buffer they hold, would keep dozens. Two serve the
// engine's threads with little waiting.
constexpr int kHeapArenas = 2;

// A capability-bearing engine (secure execution) keeps of its caller's
// environment only what names the user's own folders and language: the
// folders are written with the user's own rights, and nothing else the
// caller sets (bus addresses, library module folders, debugging switches,
// settings) may steer a process holding the network capabilities.
//
// The libraries' own initialisers (libnl reads NLDBG and NLCB, GLib G_DEBUG
// and G_SLICE) run before main and before this program's constructors; only
// the program's pre-initialisers run earlier, right after the loader (which
// has already removed the variables it deems unsafe for such a run). So the
// environment is cut down here, in place: the C library has not taken it
// yet (getenv and environ are not usable), and the sanitizer runtimes of the
// test builds are not initialised either, so this touches nothing but the
// array it is given, uninstrumented.
__attribute__((no_sanitize("address", "thread", "undefined"))) void keep_only_the_users_folders(
    int, char**, char** envp) {
    static const char* const kKept[] = {"HOME=", "XDG_DATA_HOME=", "LANG=", "LC_ALL=", "LC_CTYPE="};
    if (envp == nullptr || getauxval(AT_SECURE) == 0)
        return;
    char** out = envp;
    for (char** in = envp; *in != nullptr; ++in) {
        bool kept = false;
        for (const char* name : kKept) {
            const char* a = *in;
            const char* b = name;
            while (*b != '\0' && *a == *b) {
                ++a;
                ++b;
            }
            kept = kept || *b == '\0';
        }
        if (kept)
            *out++ = *in;
    }
    *out = nullptr;
}

bool on_console_ctrl(std::uint32_t event) {
    switch (event) {
        case plat::kCtrlCEvent:
        case plat::kCtrlBreakEvent:
        case plat::kCtrlCloseEvent:
        case plat::kCtrlLogoffEvent:
        case plat::kCtrlShutdownEvent:
            LOG_INFO("Cleaning up and shutting down...");
            engine::route_clean_up();
            return true;
        default:
            return false;
    }
}

}  // namespace

// Run by the loader before every library's initialiser.
using PreInit = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static PreInit kCallerEnvironment =
    keep_only_the_users_folders;

int main(int argc, char** argv) {
    // Before anything else, whatever the arguments: the crash filter.
    plat::install_crash_handler(plat::crash_report_dir(), kCrashPrefix);

    // Before the first thread.
    mallopt(M_ARENA_MAX, kHeapArenas);

    const engine::RunKind kind = engine::run_kind(argc);
    if (kind == engine::RunKind::kDiagnostic)
        return engine::run_diagnostic(argv[2], argv[3], argv[4]);
    if (kind != engine::RunKind::kChannel)
        return 0;

    // The console signals are taken by one thread of their own: blocked here,
    // before any thread exists, so that every later thread inherits the mask.
    plat::block_console_signals();

    init_log(engine::get_log_path(), kEngineLog);
    LOG_INFO("start");
    // What an engine that was killed left behind goes first.
    engine::restore_leftovers();

    const std::uint16_t port_field = engine::port_field_from_argument(argv[1]);
    util::wsa_startup();
#ifndef OVE_TRIN_LAB_MODE
    plug_in_wintun_mode();
#endif
    if (plat::raise_open_file_limit() < 0)
        LOG_ERROR("raise open file limit error:%u", plat::get_last_error());
    if (plat::set_console_ctrl_handler(on_console_ctrl) != 0)
        LOG_ERROR("set console ctrl handler error:%u", plat::get_last_error());

    if (UiCoreIo::instance().init(port_field) != 0) {
        LOG_ERROR("start ove trin io error!");
        return 0;
    }
    if (UiCoreIo::instance().ove_trin_ok() != 0)
        return 0;

    std::this_thread::sleep_for(std::chrono::milliseconds(kLifetimeMs));
    return 0;
}
