// Crash reports: a fatal-signal handler that writes a short text report
// (signal, fault address, back trace) into a private per-user folder, then
// lets the signal end the process as it would have without the handler.
#pragma once

#include <string>

namespace plat {

// The per-user folder of crash reports: app_data_dir() + "/crash".
std::string crash_report_dir();

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGSYS, and an alternate signal stack for the calling thread. Reports go to
// folder + "/" + prefix + "-YYYYMMDD-HHMMSS.txt" (local time); the folder and
// any missing parents are created with mode 0700 when the first report is
// written (one component at a time, never through a link the user could have
// placed: see open_owned_folder), a report is only written into a folder that
// the user of folder_owner_uid() owns, and only as a new file. The back-trace
// code is loaded here, so the handler itself loads nothing. Call once, early,
// before threads start. Returns 0, or -1 when a handler or the stack cannot be
// installed (last error set).
int install_crash_handler(const std::string& folder, const char* prefix);

// Gives the calling thread its own alternate signal stack, so that a stack
// overflow on that thread still gets a report. Every thread the program starts
// calls it once; the stack is released when the thread ends. 0 or -1.
int install_crash_stack_for_thread();

// True when a tracer (debugger) is attached: TracerPid in /proc/self/status is
// not 0. Safe to call in a signal handler.
bool debugger_attached();

// Writes the file name of a report, prefix + "-YYYYMMDD-HHMMSS.txt", for the
// given local calendar values. Used by the handler; exposed for tests.
std::string crash_report_name(const char* prefix, int year, int month, int day, int hour,
                              int minute, int second);

}  // namespace plat
