// Starting a program that must get nothing of this process but its arguments
// and environment (a link's opener).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A descriptor left inheritable by mistake reaches a program spawn_process
// starts, and never one spawn_process_alone starts, whose standard input is
// /dev/null; an argument with a shell's characters arrives as it was given.
TEST(SpawnAlone, TheChildGetsNoDescriptorAboveTheStandardOnesAndNoInput) {
    const std::string dir = test_tmp::make_folder("spawn-alone");
    ASSERT_FALSE(dir.empty());
    const int leaked = open(dir.c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    const int high = 57;
    ASSERT_EQ(dup2(leaked, high), high);
    const std::string script = "for f in 0 " + std::to_string(high) +
                               "; do if [ -e /proc/$$/fd/$f ]; then printf '%s=' $f; "
                               "/usr/bin/readlink /proc/$$/fd/$f; fi; done > \"$1\"; "
                               "printf '%s' \"$2\" > \"$1.arg\"";
    const std::string arg = "a;b=$(id)`id`|c'd\"e";
    struct Case {
        const char* what;
        bool alone;
    } cases[] = {{"spawn_process", false}, {"spawn_process_alone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir + "/" + c.what;
        const std::vector<std::string> argv{"/bin/sh", "-c", script, "sh", out, arg};
        pid_t pid = 0;
        ASSERT_EQ(c.alone ? plat::spawn_process_alone(argv, &pid) : plat::spawn_process(argv, &pid),
                  0u);
        int status = -1;
        ASSERT_EQ(plat::wait_child(pid, 30000, &status), 1);
        EXPECT_EQ(status, 0);
        const std::string seen = read_all(out);
        EXPECT_EQ(seen.find(std::to_string(high) + "=" + dir) != std::string::npos, !c.alone)
            << seen;
        if (c.alone) {
            EXPECT_NE(seen.find("0=/dev/null"), std::string::npos) << seen;
        }
        EXPECT_EQ(read_all(out + ".arg"), arg);
    }
    close(high);
    close(leaked);
    std::filesystem::remove_all(dir);
}

}  // namespace
