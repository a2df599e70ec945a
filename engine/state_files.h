// The engine's state folder: what a running acceleration changed on the
// machine and must be undone even when the engine dies without its clean-up
// (the IPv6 journal, the saved resolver file, the mark of a running
// acceleration). The folder is the user's; an engine elevated through pkexec
// is root, so every file is reached through platform/owned_folder: no link the
// user placed is followed, a new file is made exclusively and given to the
// user, so that user's next engine can read it.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

// The engine's state folder: the per-user application folder + "/state".
std::string engine_state_dir();

// The mark of a running acceleration ("acc_running" in the state folder):
// written before a start changes the machine, removed once everything is
// undone. While it is there, a run has not ended cleanly.
std::string acc_running_mark_path();

// Replaces a state file whole (mode 0600): its folder is opened (and made
// when missing) without following the user's links, the text goes into a new
// "<name>.tmp" made exclusively, synced and renamed over the name. 0, or the
// error value.
std::uint32_t write_state_file(const std::string& path, const std::string& text);

// Reads a state file of at most max_size bytes: a regular file with one link
// of the folder's user or root, opened without following a link. False when
// it is missing, refused or larger (errno set).
bool read_state_file(const std::string& path, std::string& text, std::size_t max_size = 1u << 20);

// Removes a state file (never what a link at its name points to). 0 also
// when it was not there, else the error value.
std::uint32_t remove_state_file(const std::string& path);

// True when the state file's name is taken (a link counts, and is not
// followed).
bool state_file_exists(const std::string& path);

}  // namespace engine
