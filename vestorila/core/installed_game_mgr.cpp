/*
 * Finds which areas of the catalogue's games are installed on this machine, and the text that
 * starts each one. A Scan loads the system.reg and user.reg of each Wine prefix once. It collects
 * the uninstall entries of the machine and the user in both views, adds Steam's app manifests as
 * "Steam App N" entries, and gathers .desktop shortcuts. Each area is then matched against a
 * game's own registry key or these entries, and its start text is picked. The scan runs without
 * the lock; the results are swapped in under mu_ at the end, so readers wait only for that swap.
 */
#include "vestorila/core/installed_game_mgr.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/folders.h"
#include "utilities/util/log_text.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/configfilemgr.h"

namespace core {
namespace {

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Bounds list_exe_files: with the check depth > kMaxDepth and the walk starting at 0, folders up
// to 16 levels below the start folder are listed.
constexpr int kMaxDepth = 16;
// Cap for read_small_file; a longer file is cut to exactly this many bytes, not refused.
constexpr std::size_t kMaxFileBytes = 16u << 20;

using Table = std::map<std::string, std::string>;

// Length is checked first, then the two names are compared ignoring case; all name matching here
// (program files, shortcuts, registry keys, display names) goes through it.
bool ieq(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Only ASCII letters change and the length stays the same, so an index found in lower(s) also
// holds in s (find_game_exe relies on this); non-ASCII bytes are compared as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// At most kMaxFileBytes of the file, read as it grows (no buffer of the
// whole limit up front).
std::string read_small_file(const std::string& path) {
    // A file that cannot be opened gives "", the same as an empty file; callers cannot tell the
    // two apart.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text;
    char chunk[65536];
    while (text.size() < kMaxFileBytes) {
        // The last chunk shrinks so the total never passes the cap: with 1000 bytes left under
        // kMaxFileBytes, want is 1000 and the loop then ends.
        const std::size_t want = std::min(sizeof(chunk), kMaxFileBytes - text.size());
        in.read(chunk, static_cast<std::streamsize>(want));
        const std::streamsize got = in.gcount();
        // A short read still appends what it got; the next read returns 0 and ends the loop.
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Returns "" entries for nothing: an unreadable folder gives an empty list, "." and ".." are
// dropped.
std::vector<std::string> list_dir(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.emplace_back(e->d_name);
    closedir(d);
    // Sorted, so the walks and the "first hit" searches built on this are the same on every run.
    std::sort(names.begin(), names.end());
    return names;
}

// "UninstallString" cut before its last backslash.
std::string uninstall_dir_of(std::string text) {
    if (text.find('\\') != std::string::npos)
        std::replace(text.begin(), text.end(), '/', '\\');
    const std::size_t last = text.rfind('\\');
    return last == std::string::npos ? std::string() : text.substr(0, last);
}

// One prefix's two registry files.
struct Prefix {
    std::string path;
    plat::WineRegFile machine;  // system.reg
    plat::WineRegFile user;     // user.reg
};

int reg_string(const plat::WineRegFile& reg, const std::string& key, const std::string& name,
               std::string& out) {
    plat::RegValue v;
    // Only string values count; a missing value or another type leaves out unchanged and returns
    // -1.
    if (reg.query(key, name, &v) != 0 || v.type != plat::kRegSz)
        return -1;
    out = v.data;
    // Drops the one terminating NUL the stored string data may carry.
    if (!out.empty() && out.back() == '\0')
        out.pop_back();
    return 0;
}

void read_entry(const plat::WineRegFile& reg, const std::string& key, InstalledAppInfo& info) {
    // Each value that is missing leaves its field as it was, so a fresh info keeps "" there.
    reg_string(reg, key, "DisplayName", info.display_name);
    reg_string(reg, key, "InstallSource", info.install_source);
    reg_string(reg, key, "InstallPath", info.install_path);
    reg_string(reg, key, "InstallLocation", info.install_location);
    reg_string(reg, key, "DisplayIcon", info.display_icon);
    std::string uninstall;
    reg_string(reg, key, "UninstallString", uninstall);
    info.uninstall_dir = uninstall_dir_of(uninstall);
}

// Program files below folder, at most kMaxDepth folders deep; links are not
// followed, so a link back up cannot make the walk endless.
void list_exe_files(const std::string& folder, Table& table, int depth = 0) {
    // Links are read with lstat below, so they are neither entered nor listed.
    if (depth > kMaxDepth)
        return;
    for (const std::string& name : list_dir(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            list_exe_files(path, table, depth + 1);
        else if (S_ISREG(st.st_mode) && name.size() > 4 &&
                 name.compare(name.size() - 4, 4, ".exe") == 0)
            table[name.substr(0, name.size() - 4)] = path;
    }
}

bool find_exe_by_name(std::string& start, const std::string& folder, const std::string& name) {
    if (folder.empty() || name.empty())
        return false;
    Table table;
    list_exe_files(folder, table);
    // The table is in key order, so with several case variants the first key that matches wins.
    for (const auto& [exe, path] : table)
        if (ieq(exe, name)) {
            start = path;
            return true;
        }
    return false;
}

bool guess_start_exe(std::string& start, const std::string& folder) {
    if (folder.empty())
        return false;
    Table table;
    list_exe_files(folder, table);
    // Exact names outrank names that merely contain a word; "mygame" scores 0, because "game" only
    // counts as the whole name. Example: {"GameClient", "launcher"} scores 5 and 10, so launcher
    // is chosen.
    int best = 0;
    for (const auto& [exe, path] : table) {
        const std::string l = lower(exe);
        int score = 0;
        if (l == "launcher")
            score = 10;
        else if (l == "client")
            score = 9;
        else if (l == "start")
            score = 8;
        else if (l == "game")
            score = 7;
        else if (l.find("launcher") != std::string::npos)
            score = 6;
        else if (l.find("client") != std::string::npos)
            score = 5;
        else if (l.find("start") != std::string::npos)
            score = 4;
        // Strictly greater, so among equal scores the first in key order stays.
        if (score > best) {
            best = score;
            start = path;
        }
    }
    // False when no name scored; start is then left as it was.
    return best > 0;
}

bool find_shortcut_by_name(const Table& shortcuts, const std::vector<std::string>& names,
                           std::string& start) {
    // Shortcuts form the outer loop, so when several wanted names match, the shortcut first in map
    // order wins, not the first name in names.
    for (const auto& [name, exec] : shortcuts)
        for (const std::string& n : names)
            if (ieq(name, n)) {
                start = exec;
                return true;
            }
    return false;
}

bool find_shortcuts_in_folder(const std::string& folder, Table& shortcuts) {
    bool found = false;
    for (const std::string& name : list_dir(folder)) {
        // Needs a non-empty name before ".desktop"; a file named just ".desktop" is skipped.
        if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0)
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a linked entry counts when it leads to a regular file.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        found = true;
        // The entry itself is the start text: it is launched as a desktop
        // application, never by taking its Exec line apart ourselves.
        shortcuts.try_emplace(name.substr(0, name.size() - 8), path);
    }
    if (!found)
        LOG_INFO("在桌面 %s 上未找到快捷方式", util::log_text(folder).c_str());
    return found;
}

// The user's desktop, then the applications folders (the desktop of all
// users); true when either held a shortcut. The user's own wins a name.
bool search_desktop_shortcut(const GameSources& sources, Table& shortcuts) {
    // Without the user's desktop the applications folders are not searched either.
    if (sources.user_desktop.empty()) {
        LOG_INFO("无法获取当前用户桌面路径");
        return false;
    }
    bool found = find_shortcuts_in_folder(sources.user_desktop, shortcuts);
    for (const std::string& folder : sources.common_desktops)
        found = find_shortcuts_in_folder(folder, shortcuts) || found;
    return found;
}

struct Scan {
    // A reference: a Scan must not outlive the GameSources it was built from, as in
    // update_installed_game, where both are locals.
    const GameSources& sources;
    std::vector<Prefix> prefixes;

    explicit Scan(const GameSources& s) : sources(s) {
        for (const std::string& p : s.wine_prefixes) {
            Prefix prefix;
            prefix.path = p;
            const bool m = prefix.machine.load(p + "/system.reg");
            const bool u = prefix.user.load(p + "/user.reg");
            // A prefix is kept when at least one of its two files loaded.
            if (m || u)
                prefixes.push_back(std::move(prefix));
        }
    }

    // The uninstall entries of one root in one view, of every prefix.
    void get_installed_app_reg_info(bool machine, int view, std::vector<InstalledAppInfo>& out) {
        for (const Prefix& p : prefixes) {
            const plat::WineRegFile& reg = machine ? p.machine : p.user;
            const std::string root = reg.view_path(kUninstallKey, view);
            for (const std::string& name : reg.sub_keys(root)) {
                InstalledAppInfo info;
                info.reg_key_name = name;
                info.prefix = p.path;
                read_entry(reg, root + "\\" + name, info);
                out.push_back(std::move(info));
            }
        }
    }

    // Steam's games as the uninstall entries Steam writes ("Steam App N").
    void steam_entries(std::vector<InstalledAppInfo>& out) {
        for (const std::string& library : sources.steam_libraries) {
            const std::string apps = library + "/steamapps";
            for (const std::string& name : list_dir(apps)) {
                // Only "appmanifest_*.acf" files are read; a manifest that read_steam_manifest
                // rejects is skipped.
                if (name.rfind("appmanifest_", 0) != 0 || name.size() < 5 ||
                    name.compare(name.size() - 4, 4, ".acf") != 0)
                    continue;
                std::uint32_t appid = 0;
                std::string title, dir;
                if (!read_steam_manifest(read_small_file(apps + "/" + name), &appid, &title, &dir))
                    continue;
                InstalledAppInfo info;
                info.reg_key_name = "Steam App " + std::to_string(appid);
                info.display_name = title;
                // Only a single folder name other than ".." is taken, so the location stays inside
                // steamapps/common; otherwise it stays "".
                if (!dir.empty() && dir.find('/') == std::string::npos && dir != "..")
                    info.install_location = apps + "/common/" + dir;
                // prefix stays "", so folder() hands these paths on unchanged.
                out.push_back(std::move(info));
            }
        }
    }

    // A game's own key, "ROOT\sub\key" ("/" taken for "\"), in the 32-bit
    // view first, then the 64-bit one, of every prefix.
    bool search_config_reg(const std::string& reg_path, InstalledAppInfo& info) {
        std::string path = reg_path;
        // Example: "HKEY_CURRENT_USER/Software/Foo" becomes root HKEY_CURRENT_USER and sub
        // "Software\Foo", searched in user.reg.
        std::replace(path.begin(), path.end(), '/', '\\');
        const std::size_t sep = path.find('\\');
        if (sep == std::string::npos || sep == 0)
            return false;
        const std::string root = path.substr(0, sep);
        std::string sub = path.substr(sep + 1);
        bool machine = true;
        if (root == "HKEY_CURRENT_USER")
            machine = false;
        else if (root == "HKEY_CLASSES_ROOT")
            sub = "Software\\Classes\\" + sub;
        else if (root != "HKEY_LOCAL_MACHINE")
            return false;  // HKEY_USERS, HKEY_CURRENT_CONFIG: no prefix file holds them
        // The view is the outer loop, so a hit in the first view in any prefix beats the other
        // view of an earlier prefix.
        for (int view : {1, 0})
            for (const Prefix& p : prefixes) {
                const plat::WineRegFile& reg = machine ? p.machine : p.user;
                const std::string key = reg.view_path(sub, view);
                if (!reg.has_key(key))
                    continue;
                const std::size_t leaf = path.rfind('\\');
                // The name is the last part of the path as configured, not of the view path.
                info.reg_key_name = leaf == std::string::npos ? "" : path.substr(leaf + 1);
                info.prefix = p.path;
                read_entry(reg, key, info);
                return true;
            }
        return false;
    }

    // A folder text of an entry as a folder of this machine.
    std::string folder(const InstalledAppInfo& info, const std::string& text) const {
        // Only entries from a prefix are translated to folders of this machine; Steam entries and
        // empty texts pass through unchanged.
        if (text.empty() || info.prefix.empty())
            return text;
        return wine_unix_path(info.prefix, text);
    }
    std::string file(const InstalledAppInfo& info, const std::string& text) const {
        return folder(info, text);
    }

    void find_game_exe(const Table& shortcuts, const model::AreaGameInfo& area,
                       const std::vector<std::string>& names, std::string& start,
                       const InstalledAppInfo& info) {
        const model::WinInstallInfo& w = area.win_install_info;
        const std::string folders[] = {info.install_location, info.install_path,
                                       info.install_source, info.uninstall_dir};
        // Order tried: the configured process name in DisplayIcon, then in the install folders;
        // the configured shortcut; DisplayIcon itself; shortcuts by name; a guess in the folders.
        // When all fail, start stays as it was.
        if (!w.start_process_name.empty()) {
            const std::size_t at = lower(info.display_icon).find(lower(w.start_process_name));
            if (at != std::string::npos) {
                // Cut just after the process name: DisplayIcon "C:\G\Game.exe,0" with name
                // "game.exe" is found at 5 and cut to "C:\G\Game.exe".
                start = file(info, info.display_icon.substr(0, at + w.start_process_name.size()));
                return;
            }
            for (const std::string& f : folders)
                if (!f.empty() && find_exe_by_name(start, folder(info, f), w.start_process_name))
                    return;
        }
        if (!w.start_shortcuts_name.empty() &&
            find_shortcut_by_name(shortcuts, {w.start_shortcuts_name}, start))
            return;
        // The ".exe" search is case-sensitive, and an icon that mentions an uninstaller is not
        // taken as the game.
        if (const std::size_t exe = info.display_icon.find(".exe");
            exe != std::string::npos &&
            lower(info.display_icon).find("uninstall") == std::string::npos) {
            start = file(info, info.display_icon.substr(0, exe + 4));
            return;
        }
        std::vector<std::string> wanted;
        // An entry's own display name replaces the catalogue names as shortcut names; those are
        // used only when it has none.
        if (!info.display_name.empty()) {
            wanted.push_back(info.display_name);
        } else {
            wanted = names;
            if (!w.reg_display_name.empty())
                wanted.push_back(w.reg_display_name);
            if (!w.reg_section_name.empty())
                wanted.push_back(w.reg_section_name);
        }
        if (find_shortcut_by_name(shortcuts, wanted, start))
            return;
        for (const std::string& f : folders)
            if (!f.empty() && guess_start_exe(start, folder(info, f)))
                return;
    }

    bool find_game_install(const model::AreaGameInfo& area,
                           const std::vector<InstalledAppInfo>& entries, const Table& shortcuts,
                           std::string& start) {
        const model::WinInstallInfo& w = area.win_install_info;
        // Example: ex_name "A/B" and name "C" give the names {"A", "B", "C"}.
        std::vector<std::string> names = split_by_slash(area.ex_name);
        names.push_back(area.name);
        InstalledAppInfo own;
        // The game's own key is tried first and ends the search even when no start text is found.
        if (!w.game_reg_path.empty() && search_config_reg(w.game_reg_path, own)) {
            find_game_exe(shortcuts, area, names, start, own);
            return true;
        }
        const std::string steam_key =
            w.stream_id != 0 ? "Steam App " + std::to_string(w.stream_id) : std::string();
        // Entries are in collection order (machine views 0 and 1, user views 0 and 1, then Steam),
        // and the first that matches wins.
        for (const InstalledAppInfo& e : entries) {
            // Any entry with this key name, Steam's manifest or a registry entry of that name,
            // gives the Steam link as start text.
            if (!steam_key.empty() && ieq(e.reg_key_name, steam_key)) {
                start = "steam://rungameid/" + std::to_string(w.stream_id);
                return true;
            }
            bool hit = (!w.reg_display_name.empty() && ieq(w.reg_display_name, e.display_name)) ||
                       (!w.reg_section_name.empty() && ieq(w.reg_section_name, e.reg_key_name));
            for (std::size_t i = 0; !hit && i < names.size(); ++i)
                hit = ieq(names[i], e.reg_key_name) || ieq(names[i], e.display_name);
            if (hit) {
                find_game_exe(shortcuts, area, names, start, e);
                return true;
            }
        }
        return false;
    }
};

}  // namespace

// Example: "A/B" gives {"A", "B"}; a trailing slash adds no empty part ("A/" gives {"A"}), and ""
// gives none.
std::vector<std::string> split_by_slash(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string user_desktop_dir(const std::string& home, const std::string& config_home) {
    if (home.empty())
        return std::string();
    std::string desktop = home + "/Desktop";
    if (config_home.empty())
        return desktop;
    // Lines of the form XDG_DESKTOP_DIR="$HOME/Desktop" or ="/abs/path", the
    // characters \ " $ ` escaped with a backslash; the last such line counts.
    std::istringstream lines(read_small_file(config_home + "/user-dirs.dirs"));
    const std::string key = "XDG_DESKTOP_DIR";
    for (std::string line; std::getline(lines, line);) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, key.size(), key) != 0)
            continue;
        i = line.find_first_not_of(" \t", i + key.size());
        if (i == std::string::npos || line[i] != '=')
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line[i] != '"')
            continue;
        ++i;
        std::string value;
        // "$HOME" must be followed by "/" or the closing quote. Example: home "/home/u" and
        // "$HOME/桌面" give "/home/u/桌面".
        if (line.compare(i, 5, "$HOME") == 0 && (line[i + 5] == '/' || line[i + 5] == '"')) {
            value = home;
            i += 5;
        } else if (line[i] != '/') {
            continue;  // neither relative to the home folder nor absolute
        }
        bool closed = false;
        for (; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            // A backslash keeps the next character as it is, so \" does not end the value.
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        // A line without its closing quote is ignored, and an earlier value stays.
        if (!closed)
            continue;
        // Trailing slashes are dropped, but "/" alone is kept.
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        desktop = value;
    }
    return desktop;
}

GameSources default_game_sources() {
    GameSources s;
    const std::string home = plat::home_dir();
    const std::string data = plat::user_data_home();
    if (!data.empty())
        s.steam_roots.push_back(data + "/Steam");
    if (!home.empty()) {
        s.wine_prefixes.push_back(home + "/.wine");
        s.steam_roots.push_back(home + "/.steam/steam");
        s.user_desktop = user_desktop_dir(home, plat::user_config_home());
    }
    std::set<std::string> libraries;
    for (const std::string& root : s.steam_roots) {
        char real[4096];
        // Roots are resolved, so two roots that lead to one folder give one library; a root that
        // does not resolve is skipped.
        if (realpath(root.c_str(), real) == nullptr)
            continue;
        // The root itself is a library, ahead of the ones its libraryfolders.vdf lists; the set
        // drops repeats and keeps the first position.
        std::vector<std::string> found = {real};
        for (const std::string& f : read_steam_library_folders(
                 read_small_file(std::string(real) + "/steamapps/libraryfolders.vdf")))
            found.push_back(f);
        for (const std::string& f : found)
            if (libraries.insert(f).second)
                s.steam_libraries.push_back(f);
    }
    // Each sub-folder of a library's compatdata is taken as a prefix at <id>/pfx.
    for (const std::string& library : s.steam_libraries)
        for (const std::string& id : list_dir(library + "/steamapps/compatdata"))
            s.wine_prefixes.push_back(library + "/steamapps/compatdata/" + id + "/pfx");
    if (const auto extra = util::program_setting("wine_prefixes")) {
        std::size_t start = 0;
        // Using <= lets the part after a last ":" be read; empty or relative parts are skipped, so
        // "/a::b:/c" adds "/a" and "/c".
        while (start <= extra->size()) {
            const std::size_t colon = extra->find(':', start);
            const std::string p = extra->substr(start, colon - start);
            if (!p.empty() && p.front() == '/')
                s.wine_prefixes.push_back(p);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    // The data folder's applications come before those of XDG_DATA_DIRS, which defaults to
    // /usr/local/share:/usr/share when unset or empty.
    if (!data.empty())
        s.common_desktops.push_back(data + "/applications");
    const char* dirs = getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = list.find(':', start);
        const std::string d = list.substr(start, colon - start);
        if (!d.empty() && d.front() == '/')
            s.common_desktops.push_back(d + "/applications");
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return s;
}

InstalledGameMgr& InstalledGameMgr::instance() {
    // The manager is made on the first call and never deleted, so its destructor does not run at
    // exit; the catalogue is read through ConfigFileMgr at each scan.
    static InstalledGameMgr* mgr = new InstalledGameMgr(
        []() -> const model::GameConfig& { return ConfigFileMgr::instance().game_config; },
        default_game_sources);
    return *mgr;
}

void InstalledGameMgr::update_installed_game() {
    // Sources are taken fresh at each scan, so new prefixes or libraries count without a restart.
    const GameSources sources = sources_();
    Scan scan(sources);
    std::vector<InstalledAppInfo> entries;
    for (bool machine : {true, false})
        for (int view : {0, 1})
            scan.get_installed_app_reg_info(machine, view, entries);
    scan.steam_entries(entries);

    Table shortcuts;
    (void)search_desktop_shortcut(sources, shortcuts);

    std::map<const model::AreaGameInfo*, std::string> areas;
    std::set<const model::GameInfo*> games;
    for (const model::GameInfo& game : catalogue_().mobile_game_info)
        for (const model::AreaGameInfo& area : game.area_game_info) {
            std::string start;
            if (scan.find_game_install(area, entries, shortcuts, start)) {
                // An area counts as installed even when no start text was found; start is then "".
                areas[&area] = start;
                games.insert(&game);
            }
        }
    // The lock covers only the swap; the keys point into the configuration that catalogue_
    // returned.
    std::lock_guard<std::mutex> lock(mu_);
    installed_areas_ = std::move(areas);
    installed_games_ = std::move(games);
}

std::map<const model::AreaGameInfo*, std::string> InstalledGameMgr::installed_areas() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so callers can read it without holding mu_.
    return installed_areas_;
}

std::set<const model::GameInfo*> InstalledGameMgr::installed_games() const {
    std::lock_guard<std::mutex> lock(mu_);
    return installed_games_;
}

}  // namespace core
