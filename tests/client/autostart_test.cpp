// Auto-start through an XDG autostart entry in the test's own config folder.
#include <gtest/gtest.h>

#include "tests/client/client_support.h"
#include "vestorila/core/autostart_mgr.h"

using core::AutoStartMgr;

namespace {

TEST(AutoStartTest, SetQueryAndRemove) {
    clienttest::HomeBox box;
    AutoStartMgr mgr("/opt/vestorila/bin/Vestorila");
    EXPECT_EQ(mgr.file_name, "Vestorila");
    EXPECT_EQ(mgr.entry_path(), box.config_home() + "/autostart/Vestorila.desktop");
    EXPECT_FALSE(mgr.is_auto_start());
    EXPECT_FALSE(mgr.remove_auto_start()) << "nothing to remove";
    ASSERT_TRUE(mgr.set_auto_start());
    EXPECT_TRUE(mgr.is_auto_start());
    EXPECT_EQ(clienttest::read_file(mgr.entry_path()),
              "[Desktop Entry]\nType=Application\nName=Vestorila\n"
              "Exec=\"/opt/vestorila/bin/Vestorila\"\nX-GNOME-Autostart-enabled=true\n");
    // Another copy of the program, or the path in other letter case: not ours.
    EXPECT_FALSE(AutoStartMgr("/usr/bin/Vestorila").is_auto_start());
    EXPECT_FALSE(AutoStartMgr("/OPT/vestorila/bin/Vestorila").is_auto_start());
    EXPECT_TRUE(mgr.remove_auto_start());
    EXPECT_FALSE(mgr.is_auto_start());
    EXPECT_FALSE(clienttest::exists(mgr.entry_path()));
}

TEST(AutoStartTest, EntriesThatDoNotStartThisProgram) {
    clienttest::HomeBox box;
    AutoStartMgr mgr("/opt/v/Vestorila");
    const std::string head = "[Desktop Entry]\nType=Application\n";
    struct Case {
        const char* text;
        bool ours;
    } cases[] = {
        {"Exec=/opt/v/Vestorila\n", true},
        {"Exec=\"/opt/v/Vestorila\"\r\n", true},
        {"Exec=\"/opt/v/Vestorila\" --min\n", false},
        {"Exec=/opt/v/Vestorila %u\n", false},
        {"Exec=\"/opt/v/Vestorila\"\nHidden=true\n", false},
        {"Exec=\"/opt/v/Vestorila\"\nX-GNOME-Autostart-enabled=false\n", false},
        {"Exec=\"/opt/v/Vestorila\n", false},
        {"Name=x\n", false},
    };
    for (const Case& c : cases) {
        clienttest::write_file(mgr.entry_path(), head + c.text);
        EXPECT_EQ(mgr.is_auto_start(), c.ours) << c.text;
    }
    clienttest::write_file(mgr.entry_path(), "[Other]\nExec=/opt/v/Vestorila\n");
    EXPECT_FALSE(mgr.is_auto_start()) << "only the entry's own group counts";
}

TEST(AutoStartTest, PathsWithSpecialCharactersRoundTrip) {
    clienttest::HomeBox box;
    for (const char* path : {"/home/a b/My \"Games\"/Vestorila",
                             "/x/$HOME/`id`/100%/a\\b/Vestorila", "/x/tab\there/Vestorila"}) {
        AutoStartMgr mgr(path);
        ASSERT_TRUE(mgr.set_auto_start()) << path;
        EXPECT_TRUE(mgr.is_auto_start()) << path << "\n" << clienttest::read_file(mgr.entry_path());
        std::string back;
        ASSERT_TRUE(core::exec_to_path(core::path_to_exec(path), &back));
        EXPECT_EQ(back, path);
    }
    EXPECT_EQ(core::path_to_exec("/a b/$x%"), "\"/a b/\\\\$x%%\"");

    // A quoted path with a Chinese name and a "%": the file reads back, as a
    // key file, with that name and that one argument.
    const std::string path = "/home/用户/My \"Games\"/100%/加速器";
    AutoStartMgr mgr(path);
    EXPECT_EQ(mgr.file_name, "加速器");
    ASSERT_TRUE(mgr.set_auto_start());
    EXPECT_TRUE(mgr.is_auto_start());
    EXPECT_EQ(clienttest::read_file(mgr.entry_path()),
              "[Desktop Entry]\nType=Application\nName=加速器\n"
              "Exec=\"/home/用户/My \\\\\"Games\\\\\"/100%%/加速器\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    std::string back;
    ASSERT_TRUE(core::exec_to_path(core::path_to_exec(path), &back));
    EXPECT_EQ(back, path);

    // No program path: nothing is written.
    AutoStartMgr none("/");
    EXPECT_EQ(none.full_path, "");
    EXPECT_FALSE(none.set_auto_start());
    EXPECT_FALSE(none.is_auto_start());
}

}  // namespace
