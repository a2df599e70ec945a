// Administrator check, elevated start and process lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace util {

// 0 and *is_admin = whether the process runs as root. Cannot fail here.
std::uint32_t is_admin(bool* is_admin);

// Starts program with args (no shell): directly when the process is root,
// otherwise through pkexec, which asks the user to elevate. pkexec is given
// only a program that root alone can change, in folders root alone can change
// (root_owned_program, by its resolved path); any other is refused with an
// error line and ERROR_ACCESS_DENIED (5). show_mode is kept
// for the callers' sake and has no effect. Returns 0 and the started process's
// pid (pkexec's own when elevating; the caller reaps it), or an error value.
std::uint32_t run_as_admin(const std::string& program, const std::vector<std::string>& args,
                           int show_mode, pid_t* child_pid);

// True and the pid of the first process (ascending pid) whose image name equals
// name ignoring case; false and 0 when there is none.
bool find_process(const std::u16string& image_name, pid_t* pid);
bool find_process(const std::string& image_name_utf8, pid_t* pid);

}  // namespace util
