// What runs with root's rights on a user's request: pkexec is given only
// programs that root alone can change, in folders root alone can change, and
// the client update goes through VestorilaUpdate, which starts only its own
// checked copy of the package. The attacker is an ordinary user whose
// processes can change everything in that user's folders: the test takes a
// uid without an account for it. Root runs these tests (to own the
// "installed" folders and to act as that user); pkexec is not needed: a
// stand-in first in PATH records whether it was asked at all.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/core/core_test_support.h"
#include "utilities/util/root_owned.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_process.h"
#include "vestorila/core/app_updater.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/ovetrinio.h"

namespace {

uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    return 0;
}

// Runs body in a forked child as uid (group uid, no other group); its exit
// status and what it wrote.
std::pair<int, std::string> run_as(uid_t uid, const std::function<int(std::ostream&)>& body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return {-1, "pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::ostringstream out;
        int rc = 90;
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            out << "could not become uid " << uid << ": " << std::strerror(errno);
        else
            rc = body(out);
        const std::string s = out.str();
        (void)!write(p[1], s.data(), s.size());
        _exit(rc);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd pfd{p[0], POLLIN, 0};
        if (poll(&pfd, 1, 60000) <= 0)
            break;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

// A program that records who ran it, with which arguments and environment.
std::string recorder(const std::string& marker) {
    return "#!/bin/sh\n{ id -u; echo \"$@\"; env; } > '" + marker + "'\n";
}

class RootRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: to own the installed folders and to act as a user";
        user_ = free_id(64300);
        ASSERT_NE(user_, 0u);
        root_ = box_.path();
        ASSERT_FALSE(root_.empty());
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        std::string why;
        if (!util::root_owned_folder(root_, &why))
            GTEST_SKIP() << "the temporary folder is not root's alone here: " << why;
        // The user's own folder, as the download folder is.
        home_ = root_ + "home/";
        ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
        ASSERT_EQ(chown(home_.c_str(), user_, user_), 0);
        // The installed program folder.
        programs_ = root_ + "programs/";
        ASSERT_EQ(mkdir(programs_.c_str(), 0755), 0);
        // Where the records go: anyone may write.
        marks_ = root_ + "marks/";
        ASSERT_EQ(mkdir(marks_.c_str(), 0777), 0);
        ASSERT_EQ(chmod(marks_.c_str(), 0777), 0);
    }

    std::string install_helper(const std::string& folder) {
        const std::string to = folder + core::kUpdateHelperName;
        EXPECT_TRUE(coretest::copy_program(coretest::bin_dir() + core::kUpdateHelperName, to));
        EXPECT_EQ(chmod(to.c_str(), 0755), 0);
        return to;
    }

    // Runs the helper as root with the caller named as pkexec names it;
    // `prefix` runs it (a program and its arguments, which end by starting
    // the rest of the line).
    int run_helper(const std::string& helper, const std::vector<std::string>& args,
                   const std::string& caller_uid, std::string* err = nullptr,
                   const std::vector<std::string>& prefix = {}) {
        const std::string err_file = marks_ + "helper-stderr";
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_file};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        for (const std::string& a :
             {std::string("/usr/bin/env"), std::string("-i"), "PATH=" + marks_,
              std::string("VESTORILA_SECRET=from-the-caller")})
            argv.push_back(a);
        if (!caller_uid.empty())
            argv.push_back("PKEXEC_UID=" + caller_uid);
        argv.push_back(helper);
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = 0;
        if (plat::spawn_process(argv, &pid) != 0)
            return -1;
        int status = 0;
        if (plat::wait_child(pid, 60000, &status) != 1)
            return -1;
        if (err)
            *err = read_text(err_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    coretest::TempDir box_;
    std::string root_, home_, programs_, marks_;
    uid_t user_ = 0;
};

using RootOwnedRule = RootRun;

TEST_F(RootOwnedRule, OnlyProgramsRootAloneCanChangeAreAccepted) {
    const std::string good = programs_ + "tool";
    write_file(good, "#!/bin/sh\n", 0755, 0);
    const std::string users = home_ + "tool";
    write_file(users, "#!/bin/sh\n", 0755, user_);
    const std::string group_writable = programs_ + "gw";
    write_file(group_writable, "#!/bin/sh\n", 0775, 0);
    // A root-owned program in a folder the user may change.
    const std::string user_folder = root_ + "users-folder/";
    ASSERT_EQ(mkdir(user_folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(user_folder.c_str(), user_, user_), 0);
    const std::string in_user_folder = user_folder + "tool";
    write_file(in_user_folder, "#!/bin/sh\n", 0755, 0);
    // A root-owned program below a folder anyone may write (no sticky bit).
    const std::string open_folder = root_ + "open/";
    ASSERT_EQ(mkdir(open_folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((open_folder + "bin").c_str(), 0755), 0);
    const std::string below_open = open_folder + "bin/tool";
    write_file(below_open, "#!/bin/sh\n", 0755, 0);
    // The user's link to a root-owned program: the resolved path is started.
    const std::string link = home_ + "link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);

    struct Case {
        std::string path;
        bool accepted;
        std::string resolved;
    } cases[] = {
        {good, true, good},           {link, true, good},
        {users, false, {}},           {group_writable, false, {}},
        {in_user_folder, false, {}},  {below_open, false, {}},
        {"relative/tool", false, {}}, {programs_ + "missing", false, {}},
        {programs_, false, {}},
    };
    for (const Case& c : cases) {
        std::string resolved, why;
        EXPECT_EQ(util::root_owned_program(c.path, &resolved, &why), c.accepted) << c.path;
        if (c.accepted)
            EXPECT_EQ(resolved, c.resolved) << c.path;
        else
            EXPECT_FALSE(why.empty()) << c.path;
    }
}

TEST_F(RootOwnedRule, PkexecIsNeverGivenAProgramTheUserCouldSwap) {
    // A stand-in pkexec first in the user's PATH records each request.
    const std::string asked = marks_ + "pkexec-asked";
    const std::string fake_bin = root_ + "fakebin/";
    ASSERT_EQ(mkdir(fake_bin.c_str(), 0755), 0);
    write_file(fake_bin + "pkexec", "#!/bin/sh\necho \"$@\" >> '" + asked + "'\n", 0755, 0);
    const std::string users_tool = home_ + "Pellimar64";
    write_file(users_tool, "#!/bin/sh\n", 0755, user_);
    const std::string installed = programs_ + "Pellimar64";
    write_file(installed, "#!/bin/sh\n", 0755, 0);
    const std::string link = home_ + "link";
    ASSERT_EQ(symlink(installed.c_str(), link.c_str()), 0);
    // The controller's fallback for an engine without capabilities in a
    // build folder of the user's.
    const std::string build = home_ + "build/";
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    ASSERT_EQ(chown(build.c_str(), user_, user_), 0);
    write_file(build + "ove_trin", "#!/bin/sh\nsleep 30\n", 0755, user_);

    const auto r = run_as(user_, [&](std::ostream& out) {
        setenv("PATH", (fake_bin + ":/usr/bin:/bin").c_str(), 1);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "data").c_str(), 1);
        mkdir((home_ + "log").c_str(), 0700);
        init_log(home_ + "log", kMainProgramLog);
        int bad = 0;
        pid_t pid = 0;
        const std::uint32_t refused = util::run_as_admin(users_tool, {"reset"}, 0, &pid);
        if (refused != 5 || pid != 0) {
            out << "a user-owned tool: " << refused << " pid " << pid << "; ";
            ++bad;
        }
        core::OveTrinIo io(build);
        if (io.start_ove_trin() != -1) {
            out << "the build folder's engine was started; ";
            ++bad;
        }
        io.stop_ove_trin();
        // The installed tool, reached through the user's link: pkexec gets
        // the resolved path.
        if (util::run_as_admin(link, {"reset"}, 0, &pid) != 0) {
            out << "the installed tool was refused; ";
            ++bad;
        } else {
            plat::wait_child(pid, 30000, nullptr);
        }
        return bad;
    });
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(read_text(asked), installed + " reset\n");
    // Each refusal says what was refused and why.
    const std::string log = read_text(home_ + "log/" + kMainProgramLog.file_name);
    EXPECT_NE(log.find("pkexec refused for " + users_tool + ": the program " + users_tool),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pkexec refused for " + build + "ove_trin: the program"), std::string::npos)
        << log;
}

using UpdateHelper = RootRun;

TEST_F(UpdateHelper, StartsItsCheckedCopyAsRootWithAFixedEnvironment) {
    const std::string helper = install_helper(programs_);
    const std::string marker = marks_ + "installer";
    const std::string package = home_ + "ves_tor_ila_pk.exe";
    write_file(package, recorder(marker), 0700, user_);
    const std::string md5 = core::file_md5(package);
    ASSERT_EQ(md5.size(), 32u);

    std::string err;
    EXPECT_EQ(run_helper(helper, {package, md5}, std::to_string(user_), &err), 0) << err;
    const std::string seen = read_text(marker);
    EXPECT_EQ(seen.rfind("0\n/SILENT\n", 0), 0u) << seen;
    EXPECT_EQ(seen.find("VESTORILA_SECRET"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(marks_), std::string::npos) << "the caller's PATH reached it: " << seen;
    // The copy folder is root's alone and left empty.
    struct stat st {};
    ASSERT_EQ(stat((programs_ + "update").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(programs_ + "update"));
}

TEST_F(UpdateHelper, RefusesWhatItCannotTrust) {
    const std::string helper = install_helper(programs_);
    const std::string marker = marks_ + "installer";
    const std::string package = home_ + "ves_tor_ila_pk.exe";
    write_file(package, recorder(marker), 0700, user_);
    const std::string md5 = core::file_md5(package);
    const std::string link = home_ + "link.exe";
    ASSERT_EQ(symlink(package.c_str(), link.c_str()), 0);
    const std::string fifo = home_ + "fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), user_, user_), 0);
    // A file the caller may not read: the helper reads as the caller.
    const std::string secret = programs_ + "root-only.exe";
    write_file(secret, recorder(marker), 0700, 0);
    const std::string secret_md5 = core::file_md5(secret);
    // The helper beside files of the user's: a build folder.
    const std::string build = home_ + "build/";
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    ASSERT_EQ(chown(build.c_str(), user_, user_), 0);
    const std::string build_helper = install_helper(build);
    const std::string caller = std::to_string(user_);

    struct Case {
        const char* what;
        std::string helper;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"another MD5", helper, {package, "0123456789abcdef0123456789abcdef"}, 5},
        {"a link", helper, {link, md5}, 4},
        {"a FIFO", helper, {fifo, md5}, 4},
        {"a file the caller cannot read", helper, {secret, secret_md5}, 4},
        {"a relative path", helper, {"ves_tor_ila_pk.exe", md5}, 1},
        {"no MD5", helper, {package, "not-an-md5"}, 1},
        {"one argument", helper, {package}, 1},
        {"a helper in the user's folder", build_helper, {package, md5}, 3},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run_helper(c.helper, c.args, caller, &err), c.status) << c.what << ": " << err;
        EXPECT_FALSE(exists(marker)) << c.what;
        unlink(marker.c_str());
    }
    // Started by the user itself, without root: refused.
    const auto r = run_as(user_, [&](std::ostream& out) {
        pid_t pid = 0;
        if (plat::spawn_process({helper, package, md5}, &pid) != 0)
            return 91;
        int status = 0;
        plat::wait_child(pid, 60000, &status);
        out << "status " << WEXITSTATUS(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
    });
    EXPECT_EQ(r.first, 2) << r.second;
    EXPECT_FALSE(exists(marker));
}

// pkexec starts the helper with root's supplementary groups. A member of
// the accelerating group (or any user) names a file that only one of root's
// groups may read: the helper must not read it for them (it would run it as
// root, or print its MD5). The caller's own groups are those of its account.
TEST_F(UpdateHelper, ReadsThePackageWithTheCallersGroupsNotRoots) {
    const std::string helper = install_helper(programs_);
    const std::string marker = marks_ + "installer";
    const gid_t roots_group = free_id(64400);
    const gid_t members_group = free_id(roots_group + 1);
    const uid_t no_account = free_id(members_group + 1);
    ASSERT_NE(roots_group, 0u);
    ASSERT_NE(members_group, 0u);
    ASSERT_NE(no_account, 0u);
    // The accounts the helper sees: the machine's, the member's (in its own
    // group), and root in a group of its own, bound over /etc in a mount
    // namespace of the helper's run.
    const std::string etc = root_ + "etc/";
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    const std::string u = std::to_string(user_);
    std::ofstream(etc + "passwd") << read_text("/etc/passwd") << "vupdmember:x:" << u << ":" << u
                                  << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(etc + "group") << read_text("/etc/group") << "vupdmember:x:" << u << ":\n"
                                 << "vupdroots:x:" << roots_group << ":root\n"
                                 << "vupdmembers:x:" << members_group << ":vupdmember\n";
    const std::vector<std::string> as_pkexec_starts_it = {
        "/usr/bin/unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && shift && "
        "exec \"$@\"",
        etc + "passwd",
        etc + "group",
        "/usr/bin/setpriv",
        "--groups=0," + std::to_string(roots_group)};

    // A package of root's group root, 0640; packages of root's, 0644, in
    // folders 0750 of root's other group and of the member's group.
    const std::string root_group_file = programs_ + "root-group.exe";
    write_file(root_group_file, recorder(marker), 0640, 0);
    struct Folder {
        std::string path;
        gid_t group;
    } const folders[] = {{root_ + "roots-group/", roots_group},
                         {root_ + "members-group/", members_group}};
    for (const Folder& f : folders) {
        ASSERT_EQ(mkdir(f.path.c_str(), 0750), 0);
        ASSERT_EQ(chown(f.path.c_str(), 0, f.group), 0);
        ASSERT_EQ(chmod(f.path.c_str(), 0750), 0);
        write_file(f.path + "pk.exe", recorder(marker), 0644, 0);
    }
    struct Case {
        const char* what;
        std::string package;
        uid_t caller;
        int status;
    } const cases[] = {
        {"root's group's package, for the member", root_group_file, user_, 4},
        {"root's group's package, for a uid without account", root_group_file, no_account, 4},
        {"a package in a folder of root's other group", folders[0].path + "pk.exe", user_, 4},
        {"a package in a folder of the member's own group", folders[1].path + "pk.exe", user_, 0},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run_helper(helper, {c.package, core::file_md5(c.package)},
                             std::to_string(c.caller), &err, as_pkexec_starts_it),
                  c.status)
            << c.what << ": " << err;
        if (c.status == 0) {
            EXPECT_EQ(read_text(marker).rfind("0\n/SILENT\n", 0), 0u) << c.what;
        } else {
            EXPECT_FALSE(exists(marker)) << c.what << ": it ran as root";
            EXPECT_EQ(err.find(core::file_md5(c.package)), std::string::npos)
                << c.what << ": its MD5 was told: " << err;
        }
        unlink(marker.c_str());
    }
}

// The attack on the update: the MD5 matched, and before the start a process
// of the user puts its own program under the package's name.
TEST_F(UpdateHelper, APackageSwappedAfterTheCheckNeverRuns) {
    const std::string helper = install_helper(programs_);
    const std::string good_marker = marks_ + "good";
    const std::string bad_marker = marks_ + "bad";
    const std::string down_load = home_ + "down_load/";
    ASSERT_EQ(mkdir(down_load.c_str(), 0700), 0);
    ASSERT_EQ(chown(down_load.c_str(), user_, user_), 0);
    const std::string good = home_ + "good.exe";
    write_file(good, recorder(good_marker), 0700, user_);
    const std::string md5 = core::file_md5(good);

    struct Dialog : core::UpdateDialog {
        int show_tip(const std::u16string&, const std::string&, const std::string&) override {
            return 1;
        }
    } dialog;
    core::AppUpdater updater(dialog, down_load, "1.0.0");
    updater.update_helper = helper;
    int ended = 0;
    updater.end_program = [&] { ++ended; };
    int helper_status = -1;
    const auto start = updater.start_package;
    updater.start_package = [&](const std::string& program, const std::vector<std::string>& args,
                                pid_t* pid) {
        // The attacker's swap, between the check and the start.
        const auto r = run_as(user_, [&](std::ostream& out) {
            const std::string tmp = down_load + "swap";
            std::ofstream(tmp) << recorder(bad_marker);
            chmod(tmp.c_str(), 0700);
            if (rename(tmp.c_str(), program.c_str()) != 0) {
                out << "rename: " << std::strerror(errno);
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(r.first, 0) << r.second;
        const std::uint32_t rc = start(program, args, pid);
        int status = 0;
        if (rc == 0 && plat::wait_child(*pid, 60000, &status) == 1 && WIFEXITED(status))
            helper_status = WEXITSTATUS(status);
        return rc;
    };
    // A package of an earlier attempt with the right MD5 is started without
    // a download.
    ASSERT_TRUE(std::filesystem::copy_file(good, updater.package_path()));
    ASSERT_EQ(chown(updater.package_path().c_str(), user_, user_), 0);
    updater.Update("https://update.invalid/pkg", md5);

    EXPECT_FALSE(exists(bad_marker)) << "the swapped program ran as root";
    EXPECT_EQ(helper_status, 5);
    EXPECT_FALSE(exists(good_marker));

    // Unswapped, the update starts.
    updater.start_package = [&](const std::string& program, const std::vector<std::string>& args,
                                pid_t* pid) {
        const std::uint32_t rc = start(program, args, pid);
        int status = 0;
        if (rc == 0 && plat::wait_child(*pid, 60000, &status) == 1 && WIFEXITED(status))
            helper_status = WEXITSTATUS(status);
        return rc;
    };
    ASSERT_EQ(unlink(updater.package_path().c_str()), 0);
    ASSERT_TRUE(std::filesystem::copy_file(good, updater.package_path()));
    ASSERT_EQ(chown(updater.package_path().c_str(), user_, user_), 0);
    updater.Update("https://update.invalid/pkg", md5);
    EXPECT_EQ(helper_status, 0);
    EXPECT_EQ(read_text(good_marker).rfind("0\n/SILENT\n", 0), 0u);
    EXPECT_FALSE(exists(bad_marker));
    EXPECT_EQ(ended, 2);
}

}  // namespace
