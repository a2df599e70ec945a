// Log capture for test programs: the process logs into a temporary folder,
// and a LogMark gives what was written after it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "utilities/util/util_log.h"

namespace test_log {

inline std::string& log_path() {
    static std::string path;
    return path;
}

// The capture's folder (a pointer: nothing of it is destroyed at exit
// before the folder is removed).
inline std::string*& capture_folder() {
    static std::string* dir = nullptr;
    return dir;
}

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (capture_folder() == nullptr) {
            const std::string dir = test_tmp::make_folder("test-log-capture");
            ASSERT_FALSE(dir.empty());
            capture_folder() = new std::string(dir);
            static pid_t owner = getpid();
            // The folder goes with everything in it (the log may have been
            // rotated, and a test may have logged into further files there)
            // at the process's exit, after what the tests made later has
            // ended: a process-wide object ending then may log, and a log
            // whose folder had gone went to the fall-back folder under
            // $TMPDIR and stayed there. Only by this process: a child forked
            // by a test that ends with exit() runs the handler too.
            std::atexit(+[] {
                if (getpid() != owner)
                    return;
                std::error_code ec;
                std::filesystem::remove_all(*capture_folder(), ec);
            });
        }
        init_log(*capture_folder(), kEngineLog);
        log_path() = *capture_folder() + "/" + kEngineLog.file_name;
    }
};

inline std::string read_log() {
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogMark {
public:
    LogMark() : start_(read_log().size()) {}
    std::string since() const {
        std::string all = read_log();
        return all.size() > start_ ? all.substr(start_) : std::string();
    }
    bool has(const std::string& text) const { return since().find(text) != std::string::npos; }
    std::size_t count(const std::string& text) const {
        std::string s = since();
        std::size_t n = 0;
        for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
            ++n;
        return n;
    }

private:
    std::size_t start_;
};

// One environment per test program (inline variable: one instance).
inline const ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace test_log
