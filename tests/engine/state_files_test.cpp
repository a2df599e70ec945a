// The engine's state files (the IPv6 journal, the saved resolver file) live in
// the user's folder, and an engine elevated through pkexec writes and reads
// them as root. Each case runs the engine's side in a forked child as root
// acting for a throw-away user (PKEXEC_UID); the user's side (links, a forged
// backup) is made by a child running as that user. Root's own folder and file
// are the target of the attack and must stay as they are.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "engine/dns_config.h"
#include "engine/state_files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `body` in a forked child; its exit status (body's result) or -1.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act for another user";
        base_ = test_tmp::make_folder("vstate");
        ASSERT_FALSE(base_.empty());
        ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
        user_ = 64400;
        while (getpwuid(user_) != nullptr)
            ++user_;
        home_ = base_ / "home";
        state_ = home_ / "state";
        fs::create_directories(state_);
        for (const fs::path& d : {home_, state_})
            ASSERT_EQ(chown(d.c_str(), user_, user_), 0);
        protected_ = base_ / "protected";
        fs::create_directories(protected_);
        victim_ = protected_ / "victim";
        std::ofstream(victim_) << "root's own";
        chmod(victim_.c_str(), 0600);
        // Root's secret that looks like a resolver file.
        secret_ = protected_ / "secret";
        std::ofstream(secret_) << "nameserver 203.0.113.66\n";
        chmod(secret_.c_str(), 0600);
        resolver_ = base_ / "resolv.conf";
        std::ofstream(resolver_) << kEngineResolver;
    }
    void TearDown() override {
        std::error_code ec;
        if (!base_.empty())
            fs::remove_all(base_, ec);
    }

    static constexpr const char* kEngineResolver = "nameserver 10.6.6.8\n";

    // The user's own doing, as that user.
    int as_user(const std::function<int()>& body) {
        return in_child([&] {
            if (setgroups(0, nullptr) != 0 || setresgid(user_, user_, user_) != 0 ||
                setresuid(user_, user_, user_) != 0)
                return 99;
            return body();
        });
    }
    // The engine's doing: root acting for the user, as under pkexec.
    int as_root_for_user(const std::function<int()>& body) {
        return in_child([&] {
            setenv("PKEXEC_UID", std::to_string(user_).c_str(), 1);
            return body();
        });
    }

    // Root's folder holds only its two files, unchanged and root's.
    bool protected_untouched() {
        if (read_text(victim_) != "root's own" || read_text(secret_) != "nameserver 203.0.113.66\n")
            return false;
        int files = 0;
        for (const auto& e : fs::directory_iterator(protected_)) {
            struct stat st {};
            if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != 0)
                return false;
            ++files;
        }
        return files == 2;
    }

    fs::path base_, home_, state_, protected_, victim_, secret_, resolver_;
    uid_t user_ = 0;
};

// Links the user places where the engine writes its journal: the engine's
// file is made afresh beside them, never through them.
TEST_F(StateFiles, WriteNeverGoesThroughALinkOfTheUser) {
    struct Case {
        const char* what;
        const char* link_at;  // relative to the state folder
        bool written;         // the journal is written (else refused)
    };
    const Case cases[] = {
        {"link at the temporary name", "ipv6_off.tmp", true},
        {"link at the journal's name", "ipv6_off", true},
        {"the state folder a link to root's folder", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(state_, ec);
        ASSERT_EQ(as_user([&] {
                      if (c.link_at == nullptr)
                          return symlink(protected_.c_str(), state_.c_str()) == 0 ? 0 : 1;
                      if (mkdir(state_.c_str(), 0700) != 0)
                          return 2;
                      return symlink(victim_.c_str(), (state_ / c.link_at).c_str()) == 0 ? 0 : 3;
                  }),
                  0);
        const fs::path journal = state_ / "ipv6_off";
        const int rc = as_root_for_user(
            [&] { return engine::write_state_file(journal.string(), "0:1 vc0\n") == 0 ? 0 : 1; });
        EXPECT_TRUE(protected_untouched());
        if (!c.written) {
            EXPECT_EQ(rc, 1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        struct stat st {};
        ASSERT_EQ(lstat(journal.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, user_);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_text(journal), "0:1 vc0\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(state_ / "ipv6_off.tmp")));
    }
}

// A state file the user replaced by a link to root's file is not read.
TEST_F(StateFiles, ReadNeverFollowsALinkOfTheUser) {
    ASSERT_EQ(as_user([&] { return symlink(secret_.c_str(), (state_ / "ipv6_off").c_str()); }), 0);
    EXPECT_EQ(as_root_for_user([&] {
                  std::string text;
                  return engine::read_state_file((state_ / "ipv6_off").string(), text) ? 1 : 0;
              }),
              0);
}

// The resolver file's restore writes only to the resolver file the settings
// name, and only text that reads as a resolver file; the backup goes in every
// case.
TEST_F(StateFiles, ResolverRestoreTakesNoPathAndOnlyResolverText) {
    struct Case {
        const char* what;
        std::string backup;
        bool restored;
    };
    const std::string victim = victim_.string();
    const Case cases[] = {
        {"a path on the first line (the old backup's form)", victim + "\nnameserver 203.0.113.7\n",
         false},
        {"not a resolver file", "root::0:0:root:/root:/bin/bash\n", false},
        {"a NUL byte", std::string("nameserver 192.0.2.53\n\0\n", 24), false},
        {"a control character", "nameserver 192.0.2.53\x1b[2J\n", false},
        {"a control character in a comment", "# \x1b]0;title\x07\nnameserver 192.0.2.53\n", false},
        {"larger than 64 KiB", "# " + std::string(70000, 'x') + "\n", false},
        {"a resolver file",
         "# the lab\nnameserver 192.0.2.53\n; old\nsearch lab.example\r\n"
         "domain lab.example\noptions edns0 timeout:1\nsortlist 192.0.2.0\n\n",
         true},
        {"empty (there was no resolver file)", "", true},
    };
    const fs::path backup = state_ / "resolv.conf.saved";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(resolver_, std::ios::trunc) << kEngineResolver;
        ASSERT_EQ(as_user([&] {
                      std::ofstream out(backup, std::ios::binary | std::ios::trunc);
                      out << c.backup;
                      return out ? 0 : 1;
                  }),
                  0);
        as_root_for_user([&] {
            engine::restore_resolver_file(backup.string(), resolver_.string());
            return 0;
        });
        EXPECT_EQ(read_text(resolver_), c.restored ? c.backup : std::string(kEngineResolver));
        EXPECT_TRUE(protected_untouched());
        EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
    }

    // A backup that is a link to root's secret (which reads as a resolver
    // file) is not copied into the resolver file everyone can read.
    std::ofstream(resolver_, std::ios::trunc) << kEngineResolver;
    ASSERT_EQ(as_user([&] { return symlink(secret_.c_str(), backup.c_str()); }), 0);
    as_root_for_user([&] {
        engine::restore_resolver_file(backup.string(), resolver_.string());
        return 0;
    });
    EXPECT_EQ(read_text(resolver_), kEngineResolver);
    EXPECT_TRUE(protected_untouched());
}

// The legitimate road, as the user itself: the backup holds the resolver
// file's text alone, and the restore puts it back into the named file.
TEST_F(StateFiles, ResolverFileSavedAndRestoredThroughTheSettings) {
    const std::string original = "nameserver 192.0.2.53\nsearch lab.example\n";
    std::ofstream(resolver_, std::ios::trunc) << original;
    EXPECT_EQ(in_child([&] {
                  setenv("XDG_DATA_HOME", home_.c_str(), 1);
                  setenv("VESTORILA_RESOLV_CONF", resolver_.c_str(), 1);
                  if (engine::set_link_dns("lo", "10.6.6.1") != 0)
                      return 1;
                  const std::string backup = engine::engine_state_dir() + "/resolv.conf.saved";
                  if (read_text(backup) != original)
                      return 2;
                  if (read_text(resolver_).find("nameserver 10.6.6.1\n") == std::string::npos)
                      return 3;
                  engine::restore_dns();
                  if (read_text(resolver_) != original || fs::exists(backup))
                      return 4;
                  engine::restore_dns();  // nothing saved: nothing changes
                  return read_text(resolver_) == original ? 0 : 5;
              }),
              0);
}

// An engine that is root acting for the user keeps the resolver file's text
// in root's own folder (/run/vestorila, here a fresh one in a mount namespace
// of the case, whose /etc/passwd gives the throw-away user its home); the
// backup in the user's folder, whatever it holds, never reaches the resolver
// file, neither at the stop nor at a restore after a crash.
TEST_F(StateFiles, RootEngineForTheUserKeepsTheResolverTextInRootsFolder) {
    const std::string original = "nameserver 192.0.2.53\nsearch lab.example\n";
    std::ofstream(resolver_, std::ios::trunc) << original;
    const fs::path user_home = base_ / "user-home";
    const fs::path user_state = user_home / ".local/share/ves_tor_ila/state";
    fs::create_directories(user_state);
    for (fs::path d = user_state; d != base_; d = d.parent_path())
        ASSERT_EQ(chown(d.c_str(), user_, user_), 0) << d;
    const fs::path forged = user_state / "resolv.conf.saved";
    std::ofstream(forged) << "nameserver 203.0.113.66\n";
    ASSERT_EQ(chown(forged.c_str(), user_, user_), 0);
    const fs::path passwd = base_ / "passwd";
    std::ofstream(passwd) << read_text("/etc/passwd") << "vuser:x:" << user_ << ":" << user_
                          << "::" << user_home.string() << ":/usr/sbin/nologin\n";

    const int rc = as_root_for_user([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return 10;
        setenv("VESTORILA_RESOLV_CONF", resolver_.c_str(), 1);
        if (engine::engine_state_dir() != user_state.string())
            return 11;
        if (engine::set_link_dns("lo", "10.6.6.1") != 0)
            return 1;
        if (read_text(resolver_).find("nameserver 10.6.6.1\n") == std::string::npos)
            return 2;
        // Root's copy: one file of root's, private, in a folder of root's alone.
        struct stat st {};
        if (stat("/run/vestorila", &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0)
            return 3;
        int copies = 0;
        for (const auto& e : fs::directory_iterator("/run/vestorila")) {
            if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
                read_text(e.path()) != original)
                return 4;
            ++copies;
        }
        if (copies != 1)
            return 5;
        engine::restore_dns();
        if (read_text(resolver_) != original)
            return 6;
        if (!fs::is_empty("/run/vestorila"))
            return 7;
        // A crash's leftovers as the user would forge them: the user's backup
        // alone. The restore leaves the resolver file as it is.
        engine::restore_dns();
        return read_text(resolver_) == original ? 0 : 8;
    });
    EXPECT_EQ(rc, 0) << "1 set, 2 not written, 3 root's folder, 4 root's copy, 5 copies, 6 not "
                        "restored, 7 copy left, 8 the user's backup written, 10 mounts, 11 folder";
    EXPECT_EQ(read_text(forged), "nameserver 203.0.113.66\n");
}

}  // namespace
