// Running the system's tools with the engine's network privileges: directly
// when the engine is root or holds CAP_NET_ADMIN (which the tool then
// inherits as an ambient capability), else through pkexec. Always an argument
// vector, never a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// The result of a wait that passed its bound (the tool was ended).
constexpr std::uint32_t kErrorWaitTimeout = 258;

// Starts the tool and does not wait for it (a thread of its own reaps it).
// 0, or the error value of the failed start.
std::uint32_t run_elevated(const std::vector<std::string>& argv);

// Starts the tool and waits for its end, at most the setting
// "tool_wait_seconds" (default 30); when the bound passes the tool is killed
// and kErrorWaitTimeout is given. 0 when the tool ran to its end (its exit
// code, or 128 + signal, in *exit_code when given), else the error value.
std::uint32_t run_elevated_and_wait(const std::vector<std::string>& argv,
                                    std::uint32_t* exit_code = nullptr);

// The bound of run_elevated_and_wait in milliseconds.
int tool_wait_ms();

}  // namespace engine
