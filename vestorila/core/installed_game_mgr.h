// Which areas of the catalogue's games are installed, and the text that
// starts each. Sources, in order: the registry key the catalogue names for a
// game, the uninstall entries of the machine and the user in both views, as
// they stand in the registry files of the Wine prefixes (read-only); Steam's
// app manifests (as "Steam App N" entries); desktop shortcuts (.desktop files
// on the user's desktop, then in the applications folders, the entry's own
// path being the start text, launched as a desktop application); a search of the install folders
// for program files. Start texts are only stored and handed to the opener, never to a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "utilities/model/game_config.h"
#include "vestorila/core/game_source_readers.h"
#include "vestorila/core/message_post.h"

namespace core {

struct InstalledAppInfo {
    std::string reg_key_name;
    std::string display_name;
    std::string install_source;
    std::string install_path;
    std::string install_location;
    std::string display_icon;
    std::string uninstall_dir;
    std::string prefix;  // the Wine prefix the entry came from; "" for native ones
};

// Where the machine keeps what the detection reads.
struct GameSources {
    std::vector<std::string> wine_prefixes;    // folders holding system.reg / user.reg
    std::vector<std::string> steam_libraries;  // folders holding steamapps/
    std::vector<std::string> steam_roots;      // where Steam's own steamapps/ is, or would be
    std::string user_desktop;                  // "" when unknown
    std::vector<std::string> common_desktops;  // the applications folders
};

// ~/.wine, Steam's compatdata prefixes, the setting "wine_prefixes" (":"
// separated); Steam's libraries from libraryfolders.vdf; the user's desktop
// (user_desktop_dir) and the applications folders of $XDG_DATA_HOME and
// $XDG_DATA_DIRS.
GameSources default_game_sources();

std::vector<std::string> split_by_slash(const std::string& text);

// The user's desktop folder: XDG_DESKTOP_DIR of config_home's "user-dirs.dirs"
// (a desktop in another language names it, e.g. "$HOME/桌面"), else
// home + "/Desktop". Without a trailing "/"; "" when home is empty.
std::string user_desktop_dir(const std::string& home, const std::string& config_home);

class SourceWatcher;

class InstalledGameMgr {
public:
    static InstalledGameMgr& instance();

    InstalledGameMgr(std::function<const model::GameConfig&()> catalogue,
                     std::function<GameSources()> sources);
    // Ends the watchers first.
    ~InstalledGameMgr();
    InstalledGameMgr(const InstalledGameMgr&) = delete;
    InstalledGameMgr& operator=(const InstalledGameMgr&) = delete;

    void update_installed_game();

    // Starts the four watchers, each a thread over inotify: the machine's
    // uninstall entries (system.reg of every prefix), the user's (user.reg),
    // Steam's app manifests and library list, and the shortcut folders.
    // Folders that do not exist yet are waited for; a file replaced by
    // rename counts as changed. After a change (and 50 ms for the writer to
    // finish) the watcher rescans and posts WM_INSTALLED_GAMES_CHANGED
    // through poster (null: no post). Does nothing while they run.
    void start_uninstall_reg_watch(MainWindowPoster* poster);
    // Ends and joins the watchers and closes their descriptors; a rescan
    // that is running is finished first.
    void stop_uninstall_reg_watch();
    // Called by a watcher after each batch of events it handled, with its
    // name and whether the batch was a change (tests wait on it).
    std::function<void(const std::string& watcher, bool changed)> watch_observer;

    // Copies, taken under the lock.
    std::map<const model::AreaGameInfo*, std::string> installed_areas() const;
    std::set<const model::GameInfo*> installed_games() const;

private:
    std::function<const model::GameConfig&()> catalogue_;
    std::function<GameSources()> sources_;
    mutable std::mutex mu_;
    std::map<const model::AreaGameInfo*, std::string> installed_areas_;
    std::set<const model::GameInfo*> installed_games_;

    std::mutex watch_mu_;  // guards the watchers' start and stop
    int stop_fd_ = -1;     // an eventfd the watchers poll; written to stop them
    std::vector<std::unique_ptr<SourceWatcher>> watchers_;
};

}  // namespace core
