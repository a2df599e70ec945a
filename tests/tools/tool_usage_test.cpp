// Every tool kept for use by hand prints its usage for --help and -h and
// refuses an option it does not know, before it does anything: run in an
// empty working folder without a display, it leaves the folder empty.
// (acc_lab_run took "--help" for its pictures folder and ran the whole
// acceleration lab.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool with one argument in folder, without a display; a tool that
// went on to do its work is ended after 60 s.
ToolRun run_tool(const std::string& tool, const std::string& arg, const std::string& folder) {
    const std::string out = folder + "/../out.txt", err = folder + "/../err.txt";
    const std::string cmd = "cd '" + folder +
                            "' && env -u DISPLAY -u WAYLAND_DISPLAY timeout -s KILL 60 '" +
                            std::string(TOOLS_BIN_DIR) + "/" + tool + "' '" + arg + "' >'" + out +
                            "' 2>'" + err + "' </dev/null";
    ToolRun r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

TEST(ToolUsage, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedBeforeAnything) {
    struct Tool {
        const char* name;
        int refused;  // the tool's status for a wrong command line
    } tools[] = {{"acc_lab_run", 1},  {"demo_lab", 1}, {"screen_shot", 2}, {"lab_service", 2},
                 {"service_peer", 2}, {"qb_pack", 2},  {"render_wnd", 2},  {"ove_trin_driver", 2}};
    const std::string base = test_tmp::make_folder("tool-usage");
    for (const Tool& t : tools) {
        for (const char* arg : {"--help", "-h", "--no-such-option"}) {
            SCOPED_TRACE(std::string(t.name) + " " + arg);
            const std::string folder = base + "/" + t.name + arg;
            fs::create_directories(folder);
            const ToolRun r = run_tool(t.name, arg, folder);
            const std::string usage = std::string("usage: ") + t.name;
            if (std::string(arg) == "--no-such-option") {
                EXPECT_EQ(r.status, t.refused) << r.err;
                EXPECT_EQ(
                    r.err.rfind(std::string(t.name) + ": unknown option --no-such-option\n" + usage,
                                0),
                    0u)
                    << r.err;
                EXPECT_EQ(r.out, "");
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out.rfind(usage + " ", 0), 0u) << r.out;
                EXPECT_EQ(r.err, "");
            }
            // Nothing was made or written.
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

}  // namespace
