// Finding game processes by name and ending them through the pidfds taken
// when they were found; starting a game's program from its start text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/game_launch.h"
#include "platform/game_process.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() { path = test_tmp::make_folder("gameproc"); }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A copy of sleep under a game's name, running for a minute.
pid_t start_named_sleeper(const TempDir& dir, const std::string& name) {
    const std::string exe = dir.path + "/" + name;
    std::ifstream in("/usr/bin/sleep", std::ios::binary);
    std::ofstream(exe, std::ios::binary) << in.rdbuf();
    chmod(exe.c_str(), 0755);
    pid_t pid = 0;
    EXPECT_EQ(plat::spawn_process({exe, "60"}, &pid), 0u);
    // Until exec has happened the child still carries the test's image.
    for (int i = 0; i < 6000 && plat::process_image_name(pid) != name; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
}

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(GameProcess, FoundByNameIgnoringCaseAndEndedInTwoPasses) {
    TempDir dir;
    const pid_t pid = start_named_sleeper(dir, "LabGame.bin");
    ASSERT_GT(pid, 0);

    plat::FoundProcess p = plat::find_process("labgame.BIN");
    ASSERT_TRUE(p.valid());
    EXPECT_EQ(p.pid(), pid);
    EXPECT_FALSE(plat::find_process("LabGame").valid()) << "the whole name must match";
    EXPECT_FALSE(plat::find_process("").valid());

    std::vector<plat::FoundProcess> list;
    list.push_back(std::move(p));
    EXPECT_TRUE(plat::end_processes(list, 1).empty());
    int status = 0;
    ASSERT_EQ(plat::wait_child(pid, 5000, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(GameProcess, AProcessThatEndedAndWasReapedIsNeverSignalled) {
    TempDir dir;
    const pid_t pid = start_named_sleeper(dir, "gone_game");
    plat::FoundProcess p = plat::find_process("gone_game");
    ASSERT_TRUE(p.valid());
    kill(pid, SIGTERM);
    ASSERT_EQ(plat::wait_child(pid, 5000, nullptr), 1);
    // The pid is free for reuse now; the pidfd still names the old process.
    EXPECT_EQ(plat::end_process(p), plat::EndResult::kGone);
    std::vector<plat::FoundProcess> list;
    list.push_back(std::move(p));
    EXPECT_TRUE(plat::end_processes(list, 1).empty()) << "gone is not a failure";
}

TEST(GameProcess, AProcessWeMayNotEndIsSkippedAndReported) {
    TempDir dir;
    const pid_t pid = start_named_sleeper(dir, "other_users_game");
    ASSERT_GT(pid, 0);
    // A child running as nobody finds the game (ours, root's or this user's
    // with another uid) and may not end it; a further process it may end is
    // still ended.
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        if (geteuid() == 0)
            _exit(11);
        pid_t own = 0;
        if (plat::spawn_process({"/usr/bin/sleep", "60"}, &own) != 0)
            _exit(12);
        std::vector<plat::FoundProcess> list;
        list.push_back(plat::FoundProcess(pid, plat::open_pidfd(pid)));
        list.push_back(plat::FoundProcess(own, plat::open_pidfd(own)));
        const auto skipped = plat::end_processes(list, 1);
        int st = 0;
        const bool own_ended = plat::wait_child(own, 5000, &st) == 1 && WIFSIGNALED(st);
        const bool reported = skipped.size() == 1 && skipped[0].pid == pid &&
                              skipped[0].result == plat::EndResult::kNotAllowed;
        _exit(own_ended && reported ? 0 : 20);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    if (geteuid() != 0) {
        // Same user: nothing to refuse; the case needs root to run as nobody.
        kill(pid, SIGKILL);
        plat::wait_child(pid, 5000, nullptr);
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(kill(pid, 0), 0) << "the game is still running";
    kill(pid, SIGKILL);
    plat::wait_child(pid, 5000, nullptr);
}

TEST(GameLaunch, StartTextsAreClassified) {
    using K = plat::GameLaunchKind;
    struct Case {
        std::string text;
        K kind;
        std::vector<std::string> argv;
    } cases[] = {
        {"", K::kNone, {}},
        {"steam://rungameid/570", K::kUrl, {}},
        {"https://example.org/game", K::kUrl, {}},
        {"/home/u/.local/share/applications/Game.desktop", K::kDesktopEntry, {}},
        {"/home/u/Desktop/GAME.DESKTOP", K::kDesktopEntry, {}},
        {"/p/pfx/dosdevices/c:/Games/a b/Game.exe",
         K::kWine,
         {"env", "WINEPREFIX=/p/pfx", "wine", "/p/pfx/dosdevices/c:/Games/a b/Game.exe"}},
        {"/p/pfx/drive_c/G/g.EXE",
         K::kWine,
         {"env", "WINEPREFIX=/p/pfx", "wine", "/p/pfx/drive_c/G/g.EXE"}},
        {"/opt/g/game.exe", K::kWine, {"wine", "/opt/g/game.exe"}},
        {"C:\\Games\\g.exe", K::kWine, {"wine", "C:\\Games\\g.exe"}},
        {"/opt/game/run; rm -rf ~", K::kNative, {"/opt/game/run; rm -rf ~"}},
        {"/a:b/game", K::kNative, {"/a:b/game"}},
    };
    for (const Case& c : cases) {
        const plat::GameLaunchPlan plan = plat::plan_game_launch(c.text);
        EXPECT_EQ(plan.kind, c.kind) << c.text;
        EXPECT_EQ(plan.argv, c.argv) << c.text;
    }
}

TEST(GameLaunch, NativeProgramAndDesktopEntryStartWithoutAShell) {
    TempDir dir;
    const std::string script = dir.path + "/run game.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch \"$0.ran\"\n[ -z \"$1\" ] || touch \"$1\"\n";
    chmod(script.c_str(), 0755);
    EXPECT_EQ(plat::launch_game(script), "");
    EXPECT_TRUE(wait_for_file(script + ".ran")) << "a path with a blank is one program";

    // The entry's Exec line is read by the desktop's own parser: the quoted
    // argument with a ";" stays one argument and nothing after it runs.
    const std::string entry = dir.path + "/Game.desktop";
    const std::string marker = dir.path + "/x;touch injected";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Game\nExec=\"" << script
                         << "\" \"" << marker << "\"\n";
    EXPECT_EQ(plat::launch_game(entry), "");
    EXPECT_TRUE(wait_for_file(marker));
    EXPECT_NE(access((dir.path + "/injected").c_str(), F_OK), 0);

    EXPECT_NE(plat::launch_game(dir.path + "/missing"), "");
    EXPECT_NE(plat::launch_game(dir.path + "/missing.desktop"), "");
    EXPECT_EQ(plat::launch_game(""), "no start program");
}

}  // namespace
