// The register tools against list files of the test's own, and the engine's
// use of them (install stops at the first failing tool, removal goes on).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/lspacc.h"
#include "engine/provider/preload_list.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

class TempDir {
public:
    TempDir() { path_ = test_tmp::make_folder("vestorila-lsp"); }
    ~TempDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs the tool with the list file setting pointing at list; its exit code.
// loader: the 32-bit loader the tool tries (empty: the machine's).
int run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& list,
             const std::string& loader = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VESTORILA_LD_PRELOAD_FILE=", 26) != 0 &&
            std::strncmp(*e, "VESTORILA_LOADER_32BIT=", 23) != 0)
            env_text.emplace_back(*e);
    env_text.push_back("VESTORILA_LD_PRELOAD_FILE=" + list);
    if (!loader.empty())
        env_text.push_back("VESTORILA_LOADER_32BIT=" + loader);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{tool};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A copy of a tool in a folder of its own, with or without its interposer.
struct ToolCopy {
    TempDir dir;
    std::string tool;
    std::string library;
    ToolCopy(const char* built, const char* name, const char* lib, bool with_library) {
        tool = dir / name;
        fs::copy_file(built, tool);
        library = dir / lib;
        if (with_library)
            write_file(library, "not loaded by these tests");
    }
};

TEST(RegisterTool, InstallAndRemoveKeepOtherLinesAndTheFileMode) {
    ToolCopy t(PELLIMAR64_PATH, "Pellimar64", "libvprovider64.so", true);
    const std::string list = t.dir / "preload";
    write_file(list, "/usr/lib/other.so\n", 0600);

    EXPECT_EQ(run_tool(t.tool, {"check", "install"}, list), 0);
    EXPECT_EQ(read_file(list), "/usr/lib/other.so\n" + t.library + "\n");
    EXPECT_EQ(run_tool(t.tool, {"check", "install"}, list), 0);  // listed once
    EXPECT_EQ(read_file(list), "/usr/lib/other.so\n" + t.library + "\n");
    struct stat st {};
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(run_tool(t.tool, {"removeall"}, list), 0);
    EXPECT_EQ(read_file(list), "/usr/lib/other.so\n");
    EXPECT_EQ(run_tool(t.tool, {"removeall"}, list), 0);  // nothing left to remove
    EXPECT_EQ(read_file(list), "/usr/lib/other.so\n");
    EXPECT_EQ(fs::directory_iterator(t.dir.path()) == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(t.dir.path()))  // no temporary left
        EXPECT_EQ(e.path().filename().string().find("preload."), std::string::npos);
}

TEST(RegisterTool, FailuresGiveTheirExitCodesAndLeaveTheListAlone) {
    ToolCopy with(PELLIMAR64_PATH, "Pellimar64", "libvprovider64.so", true);
    ToolCopy without(PELLIMAR32_PATH, "Pellimar32", "libvprovider32.so", false);
    const std::string list = with.dir / "preload";
    const struct {
        const std::string* tool;
        std::vector<std::string> args;
        std::string list;
        int exit_code;
        std::string loader = "/bin/true";
    } cases[] = {
        {&with.tool, {}, list, provider::kRegisterUsage},
        {&with.tool, {"check"}, list, provider::kRegisterUsage},
        {&with.tool, {"removeall", "x"}, list, provider::kRegisterUsage},
        {&with.tool, {"install"}, list, provider::kRegisterUsage},
        // A machine that runs 32-bit programs (its "loader" runs) needs the
        // 32-bit interposer.
        {&without.tool, {"check", "install"}, list, provider::kRegisterNoInterposer, "/bin/true"},
        {&with.tool,
         {"check", "install"},
         with.dir / "no/such/folder/preload",
         provider::kRegisterListError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_tool(*c.tool, c.args, c.list, c.loader), c.exit_code) << c.args.size();
        EXPECT_FALSE(fs::exists(list));
    }
    // An interposer others could change is never listed.
    chmod(with.library.c_str(), 0666);
    EXPECT_EQ(run_tool(with.tool, {"check", "install"}, list), provider::kRegisterUnsafe);
    chmod(with.library.c_str(), 0644);
    chmod(with.dir.path().c_str(), 0777);
    EXPECT_EQ(run_tool(with.tool, {"check", "install"}, list), provider::kRegisterUnsafe);
    chmod(with.dir.path().c_str(), 0700);
    EXPECT_FALSE(fs::exists(list));
    // Where no 32-bit program can run (no 32-bit loader, or the kernel
    // refuses it: "Exec format error"), the 32-bit tool has nothing to
    // install and lists nothing; the 64-bit tool still needs its interposer.
    const std::string not_elf = with.dir / "not-elf";
    write_file(not_elf, "neither ELF nor script", 0755);
    for (const std::string& loader : {with.dir / "no-loader", not_elf}) {
        EXPECT_EQ(run_tool(without.tool, {"check", "install"}, list, loader), 0) << loader;
        EXPECT_FALSE(fs::exists(list));
    }
    ToolCopy bare64(PELLIMAR64_PATH, "Pellimar64", "libvprovider64.so", false);
    EXPECT_EQ(run_tool(bare64.tool, {"check", "install"}, list, not_elf),
              provider::kRegisterNoInterposer);
    // A missing list has nothing to remove.
    EXPECT_EQ(run_tool(without.tool, {"removeall"}, list), 0);
    EXPECT_FALSE(fs::exists(list));
}

// Runs argv as user nobody (uid and gid 65534, no supplementary groups);
// its exit code.
int run_as_nobody(const std::vector<std::string>& command) {
    std::vector<std::string> argv_text{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"};
    argv_text.insert(argv_text.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The loader splits a list line at blanks and ':': "/opt/my games/lib.so"
// would load "/opt/my" and the relative "games/lib.so", which any user can
// provide from the folder a program starts in.
TEST(RegisterTool, PathsTheLoaderWouldSplitAreNotListed) {
    for (const char* name : {"my games", "a:b", "tab\there", "new\nline"}) {
        const std::string folder = name;
        TempDir top;
        ASSERT_EQ(mkdir((top / folder).c_str(), 0755), 0);
        const std::string tool = top / folder + "/Pellimar64";
        fs::copy_file(PELLIMAR64_PATH, tool);
        write_file(top / folder + "/libvprovider64.so", "not loaded by these tests");
        const std::string list = top / "preload";
        EXPECT_EQ(run_tool(tool, {"check", "install"}, list), provider::kRegisterUnsafe) << folder;
        EXPECT_FALSE(fs::exists(list)) << folder;
    }
    EXPECT_TRUE(provider::listable_path("/opt/vestorila/bin/libvprovider64.so"));
    EXPECT_FALSE(provider::listable_path("relative/libvprovider64.so"));
    EXPECT_FALSE(provider::listable_path("/opt/a\x7f/lib.so"));
    EXPECT_FALSE(provider::add_preload_line("/nonexistent/preload", "/opt/my games/lib.so"));
}

// A folder of another user anywhere above the interposer lets that user
// rename the root-owned folders below it away and put its own library where
// the list points.
TEST(RegisterTool, AFolderOfAnotherUserAboveTheInterposerRefusesTheListing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir top;
    chmod(top.path().c_str(), 0755);
    const std::string user = top / "user";
    const std::string bin = user + "/opt/bin";
    fs::create_directories(bin);
    for (const std::string& d : {user, user + "/opt", bin})
        chmod(d.c_str(), 0755);
    const std::string tool = bin + "/Pellimar64";
    fs::copy_file(PELLIMAR64_PATH, tool);
    write_file(bin + "/libvprovider64.so", "not loaded by these tests");
    const std::string list = top / "preload";

    // All root's: listed.
    EXPECT_EQ(run_tool(tool, {"check", "install"}, list), 0);
    EXPECT_EQ(read_file(list), bin + "/libvprovider64.so\n");
    fs::remove(list);

    // The top folder given to nobody: the interposer's own folder and the
    // one above it are still root's, yet nobody can move them away.
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_tool(tool, {"check", "install"}, list), provider::kRegisterUnsafe);
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(run_as_nobody({"/bin/mv", user + "/opt", user + "/moved"}), 0);
    EXPECT_TRUE(fs::exists(user + "/moved/bin/Pellimar64"));
    ASSERT_EQ(rename((user + "/moved").c_str(), (user + "/opt").c_str()), 0);

    // A folder on the way that is a link is refused too.
    ASSERT_EQ(chown(user.c_str(), 0, 0), 0);
    fs::create_directory_symlink(user, top / "link");
    EXPECT_FALSE(provider::path_safe_up_to_root(top / "link/opt/bin/libvprovider64.so"));
    EXPECT_TRUE(provider::path_safe_up_to_root(bin + "/libvprovider64.so"));
}

// Fake tools that journal their parameters and exit with the given codes.
class LspTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the tools run without pkexec only as root";
        LspAcc::set_tool_dir(dir_.path() + "/");
    }
    void TearDown() override { LspAcc::set_tool_dir(""); }
    void tools(int exit64, int exit32) {
        for (auto [name, code] : {std::pair{"Pellimar64", exit64}, std::pair{"Pellimar32", exit32}})
            write_file(dir_ / name,
                       "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + journal() +
                           "\nexit " + std::to_string(code) + "\n",
                       0755);
        fs::remove(journal());
    }
    std::string journal() const { return dir_ / "journal"; }
    std::string tool(const char* name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(LspTools, InstallStopsAtTheFirstFailingTool) {
    ASSERT_TRUE(is_64bit_windows());
    const struct {
        int exit64, exit32, result;
        std::string journal, log;
    } cases[] = {
        {0, 0, 0, "Pellimar64 check install\nPellimar32 check install\n", ""},
        {1, 0, -1, "Pellimar64 check install\n", "install 64 bit lsp fail, " + tool("Pellimar64")},
        {0, 2, -1, "Pellimar64 check install\nPellimar32 check install\n",
         "install 32 bit lsp fail, " + tool("Pellimar32")},
    };
    for (const auto& c : cases) {
        tools(c.exit64, c.exit32);
        test_log::LogMark mark;
        EXPECT_EQ(LspAcc::instance().install_lsp(), c.result);
        EXPECT_EQ(read_file(journal()), c.journal);
        if (!c.log.empty())
            EXPECT_TRUE(mark.has(c.log)) << c.log;
        else
            EXPECT_FALSE(mark.has("lsp fail"));
    }
}

TEST_F(LspTools, RemovalGoesOnPastAFailingTool) {
    tools(1, 1);
    test_log::LogMark mark;
    EXPECT_EQ(LspAcc::remove_lsp(), 0);
    EXPECT_EQ(read_file(journal()), "Pellimar64 removeall\nPellimar32 removeall\n");
    const std::string log = mark.since();
    const auto start = log.find("start remove lsp");
    const auto fail64 = log.find("remove 64 bit lsp fail, " + tool("Pellimar64"));
    const auto fail32 = log.find("remove 32 bit lsp fail, " + tool("Pellimar32"));
    const auto end = log.find("end remove lsp");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(start, fail64);
    EXPECT_LT(fail64, fail32);
    EXPECT_LT(fail32, end);

    tools(0, 0);
    test_log::LogMark clean;
    EXPECT_EQ(LspAcc::remove_lsp(), 0);
    EXPECT_FALSE(clean.has("lsp fail"));
}

}  // namespace
