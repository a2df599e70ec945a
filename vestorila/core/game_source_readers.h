// Readers of the files that installed-game detection takes from other
// software: Steam's library list and app manifests (VDF text). A .desktop
// shortcut is never taken apart here: GLib reads it when it is launched
// (platform/game_launch). All of it is outside input: any text reads without
// reading out of bounds; what does not read is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// The library folders named by a libraryfolders.vdf text ("path" values that
// are absolute).
std::vector<std::string> read_steam_library_folders(const std::string& vdf);
// appid (the first decimal one in 1..2^32-1), name and installdir (the first
// of each) of an appmanifest_N.acf text; false when it holds no appid.
bool read_steam_manifest(const std::string& acf, std::uint32_t* appid, std::string* name,
                         std::string* installdir);

// A Windows path of a Wine prefix ("C:\Games\x.exe", quotes dropped) as a
// path of this machine (prefix/dosdevices/c:/Games/x.exe); a path that
// already starts with "/" stays; "" when it names no drive.
std::string wine_unix_path(const std::string& prefix, const std::string& windows_path);

}  // namespace core
