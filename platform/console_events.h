// Console control events over POSIX signals. SIGINT and SIGQUIT stand for
// Ctrl+C and Ctrl+Break (the process goes on after the handler); SIGHUP for
// the console closing and SIGTERM for shut-down (the process ends after the
// handler). The signals are taken on one thread of their own with sigwait, so
// the handler may lock, log and allocate.
#pragma once

#include <cstdint>

namespace plat {

constexpr std::uint32_t kCtrlCEvent = 0;
constexpr std::uint32_t kCtrlBreakEvent = 1;
constexpr std::uint32_t kCtrlCloseEvent = 2;
constexpr std::uint32_t kCtrlLogoffEvent = 5;
constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The event a signal stands for; -1 for any other signal.
int console_event_of_signal(int sig);

// Returns true when it handled the event.
using ConsoleCtrlHandler = bool (*)(std::uint32_t event);

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread. Call it
// before any thread starts: threads inherit the mask, so no other thread takes
// these signals. 0 or -1 (last error set).
int block_console_signals();

// Starts the thread that waits for the blocked signals and calls the handler
// for each. After a close, log-off or shut-down event, or an event the handler
// did not handle, the signal's default action ends the process. Call once,
// after block_console_signals. 0 or -1 (last error set).
int set_console_ctrl_handler(ConsoleCtrlHandler handler);

}  // namespace plat
