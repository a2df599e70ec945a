// Files that a root process (the engine under pkexec) writes into its user's
// folders: the log and crash reports must never be redirected by a link the
// user placed. Each case runs in a forked child as root acting for another
// user (PKEXEC_UID), with a protected root-owned folder and file as the
// target of the attack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/crash_report.h"
#include "platform/owned_folder.h"
#include "tests/support/temp_folder.h"
#include "utilities/util/util_log.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `body` in a child that acts for `user` as the elevated engine does;
// returns the child's wait status.
int as_root_for(uid_t user, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("PKEXEC_UID", std::to_string(user).c_str(), 1);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class OwnedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act for another user";
        base_ = test_tmp::make_folder("vowned");
        ASSERT_FALSE(base_.empty());
        ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
        user_ = 64300;
        while (getpwuid(user_) != nullptr)
            ++user_;
        // The user's side: home/data/ves_tor_ila/log, all the user's.
        home_ = base_ / "home";
        log_dir_ = home_ / "data" / "ves_tor_ila" / "log";
        fs::create_directories(log_dir_);
        for (const fs::path& d : {home_, home_ / "data", home_ / "data" / "ves_tor_ila", log_dir_})
            ASSERT_EQ(chown(d.c_str(), user_, user_), 0);
        // Root's side, which the user must not reach through root.
        protected_ = base_ / "protected";
        fs::create_directories(protected_);
        victim_ = protected_ / "victim";
        std::ofstream(victim_) << "root's own";
    }
    void TearDown() override {
        std::error_code ec;
        if (!base_.empty())
            fs::remove_all(base_, ec);
        base_.clear();
    }

    // What the user could do: a link in one of the user's own folders.
    void user_link(const fs::path& target, const fs::path& at) {
        std::error_code ec;
        fs::remove_all(at, ec);
        fs::create_symlink(target, at);
        lchown(at.c_str(), user_, user_);
    }

    // Root's file unchanged, no other file under root's folder, and nothing
    // there given to the user.
    bool protected_untouched() {
        if (read_file(victim_) != "root's own")
            return false;
        int files = 0;
        for (const auto& e : fs::recursive_directory_iterator(protected_)) {
            struct stat st {};
            if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != 0)
                return false;
            files += S_ISDIR(st.st_mode) ? 0 : 1;
        }
        struct stat st {};
        return files == 1 && stat(protected_.c_str(), &st) == 0 && st.st_uid == 0;
    }

    void write_log(std::uint64_t limit = 1000, int lines = 1) {
        const fs::path file = log_dir_ / "ove_trin.log";
        // A log refused its folder falls back under TMPDIR: the case's own.
        const fs::path tmp = base_ / "tmp";
        fs::create_directories(tmp);
        as_root_for(user_, [&] {
            setenv("TMPDIR", tmp.c_str(), 1);
            util::logging::RollingLogFile log(file.string(), limit);
            for (int i = 0; i < lines; ++i)
                log.write("attacker text\n");
        });
    }

    fs::path base_, home_, log_dir_, protected_, victim_;
    uid_t user_ = 0;
};

TEST_F(OwnedFolder, LogIsWrittenIntoTheUsersFolderAndGivenToTheUser) {
    write_log();
    struct stat st {};
    ASSERT_EQ(stat((log_dir_ / "ove_trin.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_);
    EXPECT_EQ(read_file(log_dir_ / "ove_trin.log"),
              "\xEF\xBB\xBF"
              "attacker text\r\n");
}

TEST_F(OwnedFolder, LogIsNeverWrittenThroughALinkOrIntoAnotherOwnersFolder) {
    struct Attack {
        const char* what;
        std::function<void()> place;
    } attacks[] = {
        {"the log folder is a link to root's folder", [&] { user_link(protected_, log_dir_); }},
        {"a folder on the way is a link to root's folder",
         [&] {
             fs::create_directories(protected_ / "ves_tor_ila" / "log");
             user_link(protected_, home_ / "data");
         }},
        {"the log file is a link to root's file",
         [&] { user_link(victim_, log_dir_ / "ove_trin.log"); }},
        {"the log file is a hard link to root's file",
         [&] { fs::create_hard_link(victim_, log_dir_ / "ove_trin.log"); }},
        {"the log file is a FIFO", [&] { mkfifo((log_dir_ / "ove_trin.log").c_str(), 0666); }},
        {"the log folder belongs to root", [&] { chown(log_dir_.c_str(), 0, 0); }},
    };
    for (const auto& a : attacks) {
        // A fresh folder per attack; the one the fixture made goes first.
        TearDown();
        SetUp();
        a.place();
        const auto t0 = std::chrono::steady_clock::now();
        write_log();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << a.what;
        EXPECT_TRUE(protected_untouched()) << a.what;
        if (std::string(a.what) == "the log folder belongs to root") {
            EXPECT_FALSE(fs::exists(log_dir_ / "ove_trin.log")) << a.what;
        }
        TearDown();
    }
}

TEST_F(OwnedFolder, RollDeletesTheNameNotALinksTarget) {
    const fs::path file = log_dir_ / "ove_trin.log";
    as_root_for(user_, [&] {
        util::logging::RollingLogFile log(file.string(), 10);
        log.write("first line over the limit\n");
        // Between two writes the user swaps the file for a link to root's.
        fs::remove(file);
        fs::create_symlink(victim_, file);
        log.write("second\n");
    });
    EXPECT_TRUE(protected_untouched());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file),
              "\xEF\xBB\xBF"
              "second\r\n");
}

TEST_F(OwnedFolder, CrashFoldersAreMadeAndGivenWithoutFollowingLinks) {
    // No folder yet: each is made and given to the user; the report too.
    fs::remove_all(home_ / "data");
    const fs::path crash = home_ / "data" / "ves_tor_ila" / "crash";
    int status = as_root_for(user_, [&] {
        plat::install_crash_handler(crash.string(), "QuelbrisatCoreDump");
        raise(SIGBUS);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    for (const fs::path& d : {home_ / "data", home_ / "data" / "ves_tor_ila", crash}) {
        struct stat st {};
        ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_uid, user_) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    int reports = 0;
    for (const auto& e : fs::directory_iterator(crash)) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user_);
        ++reports;
    }
    EXPECT_EQ(reports, 1);

    // A folder on the way is a link the user placed to root's folder: nothing
    // is made or given away there.
    fs::remove_all(home_ / "data");
    user_link(protected_, home_ / "data");
    status = as_root_for(user_, [&] {
        plat::install_crash_handler(crash.string(), "QuelbrisatCoreDump");
        raise(SIGBUS);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    EXPECT_TRUE(protected_untouched());
}

TEST_F(OwnedFolder, ActingAsItselfFollowsTheUsersOwnLinks) {
    // A process of the user (not acting for another) may keep its folders
    // behind links, as dotfile managers do: the kernel's checks apply to it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(user_, user_, user_) != 0 || setresuid(user_, user_, user_) != 0)
            _exit(2);
        const fs::path real = home_ / "elsewhere";
        fs::create_directories(real);
        fs::create_symlink(real, home_ / "linked");
        const int fd = plat::open_owned_folder((home_ / "linked").c_str(), user_, false);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
