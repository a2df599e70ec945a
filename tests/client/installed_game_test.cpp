// Installed-game detection over fixture trees of the test's own: a 64-bit
// Wine prefix with registry files holding uninstall entries in both views and
// a game's own key, a Steam library with manifests, .desktop shortcuts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/client/client_support.h"
#include "vestorila/core/installed_game_mgr.h"

using clienttest::write_file;

namespace {

model::AreaGameInfo area(const std::string& name, const std::string& ex_name,
                         model::WinInstallInfo w) {
    model::AreaGameInfo a;
    a.name = name;
    a.ex_name = ex_name;
    a.win_install_info = std::move(w);
    return a;
}

// Each test gets a fresh HomeBox tree; SetUp lists one real prefix and one that is never created,
// so every scan also runs with a missing prefix in the list.
class InstalledTest : public ::testing::Test {
protected:
    void SetUp() override {
        pfx = box.root() + "pfx";
        std::filesystem::create_directories(pfx + "/drive_c");
        std::filesystem::create_directories(pfx + "/dosdevices");
        // The relative target resolves from the dosdevices folder, so c: points at pfx/drive_c;
        // expected start paths keep this link form, such as pfx +
        // "/dosdevices/c:/Games/Alpha/alpha.exe".
        symlink("../drive_c", (pfx + "/dosdevices/c:").c_str());
        sources.wine_prefixes = {pfx, box.root() + "no-prefix"};
        sources.user_desktop = box.root() + "Desktop";
        sources.common_desktops = {box.root() + "apps"};
    }

    // The config is rebuilt on each call, with one area per game and ids 1..n in the order given.
    // A new manager is made for each scan and reads config and sources through lambdas over this
    // fixture, so a change to sources between scans is seen. The check on installed_games holds
    // only while area names are distinct, since the map keys on name.
    std::map<std::string, std::string> scan(std::vector<model::AreaGameInfo> areas) {
        config.mobile_game_info.clear();
        for (std::size_t i = 0; i < areas.size(); ++i) {
            model::GameInfo g;
            g.game_id = static_cast<int>(i + 1);
            g.area_game_info = {areas[i]};
            config.mobile_game_info.push_back(g);
        }
        core::InstalledGameMgr mgr([this]() -> const model::GameConfig& { return config; },
                                   [this] { return sources; });
        mgr.update_installed_game();
        std::map<std::string, std::string> out;
        for (const auto& [a, start] : mgr.installed_areas())
            out[a->name] = start;
        EXPECT_EQ(mgr.installed_games().size(), out.size());
        return out;
    }

    clienttest::HomeBox box;
    std::string pfx;
    core::GameSources sources;
    model::GameConfig config;
};

// These are section headers as Wine writes them to .reg files: each C++ "\\\\" is a doubled
// backslash in the file. Tests append "\\\\Key]" to close the header.
constexpr const char* kUninstall =
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall";
constexpr const char* kUninstall32 =
    "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall";

TEST_F(InstalledTest, SourcesInTheirOrder) {
    // Four uninstall entries across the 64-bit and Wow6432Node views, plus a game key of its own
    // in the 32-bit view only.
    write_file(pfx + "/system.reg",
               std::string("WINE REGISTRY Version 2\n#arch=win64\n") + kUninstall +
                   "\\\\Alpha]\n\"DisplayName\"=\"Alpha Online\"\n"
                   "\"DisplayIcon\"=\"C:\\\\Games\\\\Alpha\\\\alpha.exe,0\"\n" +
                   kUninstall32 +
                   "\\\\{GUID-B}]\n\"DisplayName\"=\"DEF\"\n"
                   "\"InstallLocation\"=\"C:\\\\Games\\\\Beta\"\n"
                   "\"DisplayIcon\"=\"C:\\\\Games\\\\Beta\\\\Uninstall.exe\"\n" +
                   kUninstall + "\\\\Steam App 570]\n\"DisplayName\"=\"Dota 2\"\n" + kUninstall +
                   "\\\\Lost]\n\"DisplayName\"=\"Lost\"\n"
                   "\"UninstallString\"=\"\\\"C:/Games/Lost/unins000.exe\\\"\"\n"
                   "[Software\\\\Wow6432Node\\\\Maker\\\\Own]\n"
                   "\"InstallPath\"=\"C:\\\\Own\"\n");
    // Alpha matches by DisplayName; its DisplayIcon carries a ",0" suffix, and "ALPHA.exe" is
    // expected to pick alpha.exe, so the process-name match ignores case.
    write_file(pfx + "/drive_c/Games/Alpha/alpha.exe", "");
    // Beta's entry links to area "Ghi" only through the second part of ex_name, "def" against
    // DisplayName "DEF". Its DisplayIcon names Uninstall.exe, yet the expected start is
    // bin/Game.exe, found by searching InstallLocation ahead of MyLauncher.exe and Uninstall.exe.
    write_file(pfx + "/drive_c/Games/Beta/bin/Game.exe", "");
    write_file(pfx + "/drive_c/Games/Beta/bin/MyLauncher.exe", "");
    write_file(pfx + "/drive_c/Games/Beta/Uninstall.exe", "");
    // Own is reached through game_reg_path written with forward slashes. It has only an
    // InstallPath, and its program lies one folder down.
    write_file(pfx + "/drive_c/Own/sub/own.exe", "");
    // Gamma has shortcuts on both desktops but no registry or Steam source, and it is expected to
    // be absent.
    write_file(sources.user_desktop + "/Gamma.desktop",
               "[Desktop Entry]\nName=Gamma\nExec=env WINEPREFIX=/x wine gamma.exe\n");
    write_file(sources.common_desktops[0] + "/Gamma.desktop",
               "[Desktop Entry]\nExec=common-gamma\n");
    // Lost's UninstallString names a file that is never created, so its start falls back to the
    // shortcut named like its DisplayName. That start is the .desktop file's path.
    write_file(sources.common_desktops[0] + "/Lost.desktop", "[Desktop Entry]\nExec=lost\n");
    // Native Steam library.
    const std::string lib = box.root() + "steamlib";
    // Counter has no install info of its own. It matches the manifest by name, and its start is
    // the program in steamapps/common/<installdir>.
    write_file(lib + "/steamapps/appmanifest_730.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter\"\n"
               "\t\"installdir\"\t\t\"Counter Dir\"\n}\n");
    write_file(lib + "/steamapps/common/Counter Dir/Launcher.exe", "");
    sources.steam_libraries = {lib};

    model::WinInstallInfo alpha, beta, dota, lost, own, counter, gamma, none;
    alpha.start_process_name = "ALPHA.exe";
    beta.reg_display_name = "nothing";
    // The key "Steam App 570" carries only a DisplayName. Yet Dota's expected start is the steam
    // URL built from stream_id, not a file found by "dota2".
    dota.stream_id = 570;
    dota.start_process_name = "dota2";
    own.game_reg_path = "HKEY_LOCAL_MACHINE/Software/Maker/Own";
    own.start_process_name = "own";
    gamma.start_shortcuts_name = "gamma";
    const auto found =
        scan({area("Alpha Online", "", alpha), area("Ghi", "abc/def", beta), area("Dota", "", dota),
              area("Lost", "", lost), area("O", "", own), area("Counter", "", counter),
              area("Gamma", "", gamma), area("Nowhere", "", none)});
    const std::string c = pfx + "/dosdevices/c:";
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"Alpha Online", c + "/Games/Alpha/alpha.exe"},
                         {"Ghi", c + "/Games/Beta/bin/Game.exe"},
                         {"Dota", "steam://rungameid/570"},
                         {"Lost", sources.common_desktops[0] + "/Lost.desktop"},
                         {"O", c + "/Own/sub/own.exe"},
                         {"Counter", lib + "/steamapps/common/Counter Dir/Launcher.exe"},
                     }))
        << "Gamma has no entry; the program search is only for installed areas";
}

TEST_F(InstalledTest, EntriesNamedOutsideAsciiAndKeysWithSubKeysOnly) {
    // Results are expected to depend on the copied registry's contents. Both non-ASCII names are
    // installed, 魔兽世界 with an empty start, and "Missing" not at all.
    std::filesystem::copy_file(CLIENT_TEST_DATA "/system.reg", pfx + "/system.reg");
    write_file(pfx + "/drive_c/Program Files/Genshin Impact/launcher.exe", "");
    model::WinInstallInfo launcher;
    launcher.start_process_name = "launcher.exe";
    const auto found =
        scan({area("原神", "", launcher), area("魔兽世界", "", {}), area("Missing", "", {})});
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"原神", pfx + "/dosdevices/c:/Program Files/Genshin Impact/launcher.exe"},
                         {"魔兽世界", ""},
                     }));
}

// G's key exists in both views with different icons, and the expected start comes from the
// Wow6432Node one.
TEST_F(InstalledTest, OwnKeyViewsAndShortcutOrder) {
    // Present in both views: read from the 32-bit one.
    write_file(pfx + "/system.reg",
               "WINE REGISTRY Version 2\n#arch=win64\n"
               "[Software\\\\Maker\\\\G]\n\"DisplayIcon\"=\"C:\\\\64\\\\g.exe\"\n"
               "[Software\\\\Wow6432Node\\\\Maker\\\\G]\n\"DisplayIcon\"=\"C:\\\\32\\\\g.exe\"\n"
               "[Software\\\\Maker\\\\Only64]\n\"DisplayName\"=\"Shown\"\n");
    write_file(pfx + "/user.reg", std::string("WINE REGISTRY Version 2\n#arch=win64\n") +
                                      kUninstall + "\\\\User Game]\n\"DisplayName\"=\"Shown\"\n");
    write_file(sources.user_desktop + "/shown.desktop", "[Desktop Entry]\nExec=user-shown\n");
    // The two shortcuts differ only in case. "Shown.desktop" sorts first in byte order ('S' is
    // 0x53, 's' is 0x73), and that is the one expected.
    write_file(sources.common_desktops[0] + "/Shown.desktop", "[Desktop Entry]\nExec=common\n");
    model::WinInstallInfo g, only64, user, bad;
    g.game_reg_path = "HKEY_LOCAL_MACHINE\\Software\\Maker\\G";
    only64.game_reg_path = "HKEY_LOCAL_MACHINE\\Software\\Maker\\Only64";
    // "user game" must match the HKEY_CURRENT_USER key "User Game" from user.reg, so section names
    // compare ignoring case.
    user.reg_section_name = "user game";
    // A bare hive with no key path yields no install.
    bad.game_reg_path = "HKEY_LOCAL_MACHINE";
    const auto found = scan({area("G", "", g), area("Only64", "", only64), area("User", "", user),
                             area("Bad", "", bad)});
    EXPECT_EQ(found.at("G"), pfx + "/dosdevices/c:/32/g.exe");
    EXPECT_EQ(found.at("Only64"), sources.common_desktops[0] + "/Shown.desktop")
        << "by DisplayName; the table is in byte order; the entry's path, not its Exec line";
    EXPECT_EQ(found.at("User"), sources.common_desktops[0] + "/Shown.desktop");
    EXPECT_EQ(found.count("Bad"), 0u);

    // Without a desktop folder no shortcut is used; the registry still works.
    sources.user_desktop.clear();
    const auto again = scan({area("Only64", "", only64)});
    // The common desktop still holds Shown.desktop here, yet the expected start is empty. Without
    // a user desktop, no shortcut at all is used.
    EXPECT_EQ(again.at("Only64"), "");
}

TEST_F(InstalledTest, ProgramSearchFollowsNoLinksAndStopsDeep) {
    write_file(pfx + "/system.reg", std::string("WINE REGISTRY Version 2\n#arch=win64\n") +
                                        kUninstall +
                                        "\\\\Loop]\n\"DisplayName\"=\"Loop\"\n"
                                        "\"InstallLocation\"=\"C:\\\\Games\\\\Loop\"\n");
    const std::string loop = pfx + "/drive_c/Games/Loop";
    write_file(loop + "/bin/Game.exe", "");
    // A link back up (an endless walk if followed) and one to a folder whose
    // launcher would win.
    symlink("../..", (loop + "/bin/up").c_str());
    write_file(box.root() + "elsewhere/Launcher.exe", "");
    // If this link were followed, elsewhere/Launcher.exe would be chosen over bin/Game.exe.
    // Expecting Game.exe shows links are not entered.
    symlink((box.root() + "elsewhere").c_str(), (loop + "/linked").c_str());
    // Deeper than the search goes.
    std::string deep = loop;
    // Twenty nested "d" folders put launcher.exe below the search's depth limit.
    for (int i = 0; i < 20; ++i)
        deep += "/d";
    write_file(deep + "/launcher.exe", "");
    model::WinInstallInfo w;
    const auto found = scan({area("Loop", "", w)});
    EXPECT_EQ(found.at("Loop"), pfx + "/dosdevices/c:/Games/Loop/bin/Game.exe");
}

TEST(InstalledHelpers, SplitPathsAndSteamFiles) {
    using V = std::vector<std::string>;
    // Empty input gives no parts and a trailing slash adds none, but an empty part between two
    // slashes is kept.
    EXPECT_EQ(core::split_by_slash(""), V{});
    EXPECT_EQ(core::split_by_slash("abc/def/"), (V{"abc", "def"}));
    EXPECT_EQ(core::split_by_slash("a//b"), (V{"a", "", "b"}));
    // A quoted Windows path with arguments maps to the prefix's dosdevices entry with a lower-case
    // drive letter. A Unix path passes through unchanged, and a relative Windows path gives "".
    EXPECT_EQ(core::wine_unix_path("/p", "\"D:\\Games\\x.exe\" /S"),
              "/p/dosdevices/d:/Games/x.exe");
    EXPECT_EQ(core::wine_unix_path("/p", "/usr/games/x"), "/usr/games/x");
    EXPECT_EQ(core::wine_unix_path("/p", "Games\\x.exe"), "");
    // Only the two absolute "path" values are kept. The relative one and the line with an unclosed
    // quote are left out.
    EXPECT_EQ(core::read_steam_library_folders(
                  "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/u/.steam\"\n"
                  "\t\t\"label\"\t\t\"\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/games\"\n"
                  "\t\t\"path\"\t\t\"relative\"\n\t\t\"path\t\t\"/cut\n"),
              (V{"/home/u/.steam", "/mnt/games"}));
    std::uint32_t id = 0;
    std::string name, dir;
    // Both a non-numeric and a zero appid appear, and the manifest is rejected.
    EXPECT_FALSE(core::read_steam_manifest("\"appid\" \"x\"\n\"appid\" \"0\"\n", &id, &name, &dir));
    // 99999999999 exceeds the uint32_t maximum 4294967295, so the read fails rather than wrapping.
    EXPECT_FALSE(core::read_steam_manifest("\"appid\" \"99999999999\"", &id, &name, &dir));
    EXPECT_TRUE(core::read_steam_manifest("\"appid\" \"570\"\n\"name\" \"Dota \\\"2\\\"\"", &id,
                                          &name, &dir));
    EXPECT_EQ(id, 570u);
    // Escaped quotes inside a value are unescaped.
    EXPECT_EQ(name, "Dota \"2\"");
}

// The user's desktop is where the desktop's own folder list puts it: a
// desktop in Chinese names it "桌面", not "Desktop".
TEST(InstalledHelpers, UserDesktopFollowsTheDesktopsFolderList) {
    clienttest::HomeBox box;
    const std::string home = box.root() + "home";
    const std::string config = box.root() + "config";
    // Each case pairs a user-dirs.dirs text with the desktop path expected from it.
    struct Case {
        const char* dirs;  // user-dirs.dirs; nullptr: no file
        std::string desktop;
    };
    // The expected results show the following rules. A missing file or key gives home/Desktop.
    // Spaces around "=" and a trailing slash are dropped. "$HOME" expands only as a whole word
    // ("$HOMEX" falls back). A relative value or an unclosed quote falls back. XDG_DESKTOP_DIRS is
    // a different key. The last XDG_DESKTOP_DIR wins.
    const Case cases[] = {
        {nullptr, home + "/Desktop"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home + "/Desktop"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", home + "/桌面"},
        {"  XDG_DESKTOP_DIR = \"/srv/desk/\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\"\"\n", home + "/my \"desk\""},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
        {"XDG_DESKTOP_DIR=\"relative/desk\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIRS=\"/srv/other\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"/srv/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home + "/b"},
    };
    for (const Case& c : cases) {
        // Removing the file each round keeps a case without a file from reading the previous
        // case's file.
        std::filesystem::remove(config + "/user-dirs.dirs");
        if (c.dirs != nullptr)
            write_file(config + "/user-dirs.dirs", c.dirs);
        EXPECT_EQ(core::user_desktop_dir(home, config), c.desktop) << (c.dirs ? c.dirs : "none");
    }
    // With an empty home the result is empty, even though a user-dirs.dirs file is still present.
    EXPECT_EQ(core::user_desktop_dir("", config), "");

    // The detection's own sources take it from the user's configuration
    // folder (HomeBox points HOME and XDG_CONFIG_HOME at home and config).
    write_file(config + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    EXPECT_EQ(core::default_game_sources().user_desktop, home + "/桌面");
}

}  // namespace
