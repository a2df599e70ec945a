// Per-user and program folders.
#pragma once

#include <sys/types.h>
#include <string>

namespace plat {

// Folder of the running program's file (/proc/self/exe), with a trailing "/".
// Empty when the link cannot be read.
std::string program_dir();

// The user whose folders the process uses: the invoking user when the process
// was started through pkexec (PKEXEC_UID), else the real user.
uid_t folder_owner_uid();

// Home folder of folder_owner_uid() ($HOME for the process's own user).
std::string home_dir();

// $XDG_DATA_HOME, default ~/.local/share (of the pkexec caller when elevated),
// without a trailing "/".
std::string user_data_home();

// $XDG_CONFIG_HOME, default ~/.config, without a trailing "/".
std::string user_config_home();

// The system's per-user application folder: user_data_home() + "/ves_tor_ila".
std::string app_data_dir();

}  // namespace plat
