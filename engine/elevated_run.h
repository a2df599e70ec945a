// Running the system's tools and the engine's own helper programs: directly
// when the engine is root or holds CAP_NET_ADMIN and CAP_NET_RAW, else
// through pkexec. Always an argument vector, never a shell.
//
// The engine trusts nothing of its caller but its argument and the channel,
// so a tool is started only from a root-owned file in root-owned folders
// nobody else may write (a bare name is looked for in the system's program
// folders, never in PATH), with an environment of its own: a fixed PATH and
// locale, plus the VESTORILA_* settings and the sanitizers' options of the
// caller only where the engine itself takes them (not under secure
// execution). Only network tools get the engine's two capabilities (as
// ambient capabilities, raised on the spawning thread for that start alone);
// anything else runs without them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// The result of a wait that passed its bound (the tool was ended).
constexpr std::uint32_t kErrorWaitTimeout = 258;

// What a tool is given of the engine's privilege.
enum class ToolRights {
    kNetwork,  // changes links, routes, adapters: gets CAP_NET_ADMIN and CAP_NET_RAW
    kNone,     // anything else (the provider's register tools): no capability
};

// The absolute path a tool is started from: argv[0] itself when it holds a
// "/" (it must then be absolute), else the first of /usr/sbin, /usr/bin,
// /sbin, /bin that holds it; links resolved. Empty (logged) when there is
// none, or when the file or any folder above it is not root's or may be
// written by others than root (a folder with the sticky bit excepted).
std::string trusted_tool_path(const std::string& name);

// The environment a tool is started with (see above).
std::vector<std::string> tool_environment();

// Starts the tool and does not wait for it (a thread of its own reaps it).
// 0, or the error value of the failed start (5 for a tool refused by
// trusted_tool_path).
std::uint32_t run_elevated(const std::vector<std::string>& argv,
                           ToolRights rights = ToolRights::kNetwork);

// Starts the tool and waits for its end, at most the setting
// "tool_wait_seconds" (default 30); when the bound passes the tool is killed
// and kErrorWaitTimeout is given. 0 when the tool ran to its end (its exit
// code, or 128 + signal, in *exit_code when given), else the error value.
std::uint32_t run_elevated_and_wait(const std::vector<std::string>& argv,
                                    std::uint32_t* exit_code = nullptr,
                                    ToolRights rights = ToolRights::kNetwork);

// The bound of run_elevated_and_wait in milliseconds.
int tool_wait_ms();

}  // namespace engine
