// Starting a game's program from its start text: a link (steam://..., any
// scheme) goes to the desktop's default handler, a .desktop file is launched
// as a desktop application, a Windows program (.exe) runs under wine in the
// prefix its path lies in, anything else is spawned as a native program.
// Nothing goes through a shell, and no Exec line is taken apart here.
#pragma once

#include <string>
#include <vector>

namespace plat {

enum class GameLaunchKind { kNone, kUrl, kDesktopEntry, kWine, kNative };

struct GameLaunchPlan {
    GameLaunchKind kind = GameLaunchKind::kNone;
    std::string target;             // the link, entry or program as given
    std::vector<std::string> argv;  // kWine and kNative: the program spawned
};

// How the start text would be started; kNone for an empty text.
GameLaunchPlan plan_game_launch(const std::string& start_text);

// The Wine prefix a Windows path lies in: the part before "/drive_c/" or
// "/dosdevices/"; empty when the path shows none (wine's default prefix).
std::string wine_prefix_of(const std::string& exe_path);

// Starts the game; "" on success, else what went wrong (for the log). A
// spawned program is reaped by a thread of its own.
std::string launch_game(const std::string& start_text);

}  // namespace plat
