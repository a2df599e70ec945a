// The programs scripts/install names as running from PREFIX/bin, with
// another user's program whose path holds a newline and names a folder of
// that user's, in which a FIFO or a forged file called "status" waits: the
// install and its removal list the real program and its user alone, and
// neither waits on anything the user made.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    return 0;
}

// What the other user leaves where the old listing read a status file.
enum class Bait { kFifo, kForgedStatus };

struct ListingCase {
    const char* name;
    Bait bait;
    bool remove;  // --remove, else an install (of a build that is not there)
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallListing : public ::testing::TestWithParam<ListingCase> {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: runs programs as throw-away users";
        char tmpl[] = "/tmp/vestorila-install-listing-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
        prefix_ = top_ + "/opt";
        ASSERT_TRUE(fs::create_directories(prefix_ + "/bin"));
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (!top_.empty())
            fs::remove_all(top_);
    }

    // Runs `program` ("sleep 600") as the throw-away user `uid`; its pid.
    pid_t run_as(uid_t uid, const std::string& program) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(90);
            execl(program.c_str(), "sleep", "600", static_cast<char*>(nullptr));
            _exit(91);
        }
        if (pid > 0)
            started_.push_back(pid);
        return pid;
    }

    // Waits until `pid` runs `program` (its exec done).
    static bool runs(pid_t pid, const std::string& program) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
                return true;
            usleep(20000);
        }
        return false;
    }

    // The script's exit status and output, or -1 when it had not ended after
    // `bound` (its process group is then ended).
    int script(const std::vector<std::string>& args, std::string& out, std::chrono::seconds bound) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -2;
        std::vector<std::string> argv_text = {"/bin/bash", VESTORILA_SOURCE_DIR "/scripts/install"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string share = "VESTORILA_SHARE_DIR=" + top_ + "/share";
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            putenv(const_cast<char*>(share.c_str()));
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return -2;
        }
        setpgid(pid, pid);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) == 1) {
                char buffer[4096];
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n > 0) {
                    out.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                ended = true;
                break;
            }
        }
        close(fds[0]);
        if (!ended)
            kill(-pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!ended)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string top_, prefix_;
    std::vector<pid_t> started_;
};

TEST_P(InstallListing, NamesTheRealProgramAndWaitsForNothingAUsersPathNames) {
    const ListingCase& param = GetParam();
    const uid_t user = free_id(64960);
    const uid_t other = free_id(user + 1);
    ASSERT_NE(user, 0u);
    ASSERT_NE(other, 0u);

    // A program of PREFIX/bin, run by a user.
    const std::string program = prefix_ + "/bin/Vestorila";
    fs::copy_file("/bin/sleep", program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const pid_t real = run_as(user, program);
    ASSERT_GT(real, 0);
    ASSERT_TRUE(runs(real, program));

    // The other user's folder: "evil" with the bait as "status", and a
    // program whose path's second line reads "../<evil> <PREFIX>/bin/Vestorila"
    // (the old listing took "/proc/../<evil>" for a process folder).
    const std::string own = top_ + "/u";
    const std::string evil = own + "/evil";
    const std::string line2 = ".." + evil + " " + program;
    const std::string path = own + "/e\n" + line2;
    ASSERT_TRUE(fs::create_directories(evil));
    ASSERT_TRUE(fs::create_directories(fs::path(path).parent_path()));
    fs::copy_file("/bin/sleep", path);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    if (param.bait == Bait::kFifo)
        ASSERT_EQ(mkfifo((evil + "/status").c_str(), 0644), 0);
    else
        std::ofstream(evil + "/status") << "Name:\tVestorila\nUid:\t0\t0\t0\t0\n";
    for (const auto& entry : fs::recursive_directory_iterator(own))
        ASSERT_EQ(lchown(entry.path().c_str(), other, other), 0);
    ASSERT_EQ(chown(own.c_str(), other, other), 0);
    const pid_t fake = run_as(other, path);
    ASSERT_GT(fake, 0);
    ASSERT_TRUE(runs(fake, path));

    std::string out;
    const std::vector<std::string> args =
        param.remove ? std::vector<std::string>{"--remove", prefix_}
                     : std::vector<std::string>{top_ + "/no-build", prefix_};
    const int status = script(args, out, 120s);
    ASSERT_NE(status, -1) << "the script waited on the other user's " << param.name << "\n" << out;
    EXPECT_EQ(status, param.remove ? 0 : 1) << out;
    const std::string real_line = "  pid " + std::to_string(real) +
                                  ", user without an account (uid " + std::to_string(user) +
                                  "): " + program + "\n";
    EXPECT_NE(out.find("install: these run from " + prefix_ + "/bin"), std::string::npos) << out;
    EXPECT_NE(out.find(real_line), std::string::npos) << out;
    std::size_t pid_lines = 0;
    for (std::size_t at = out.find("  pid "); at != std::string::npos;
         at = out.find("  pid ", at + 1))
        ++pid_lines;
    EXPECT_EQ(pid_lines, 1u) << out;
    EXPECT_EQ(out.find("user root"), std::string::npos) << out;
    EXPECT_EQ(out.find(own + "/"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Baits, InstallListing,
    ::testing::Values(ListingCase{"FifoInstall", Bait::kFifo, false},
                      ListingCase{"FifoRemove", Bait::kFifo, true},
                      ListingCase{"ForgedStatusInstall", Bait::kForgedStatus, false},
                      ListingCase{"ForgedStatusRemove", Bait::kForgedStatus, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
