// A desktop whose only openers of links are the test's own: no application
// is registered for any scheme (empty data folders), PATH is one folder of
// stand-in programs and $BROWSER is unset; everything is put back when the
// object goes. A stand-in records the arguments of each run, one a line, in
// "<name>.args" beside it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace uitest {

class StandInDesktop {
public:
    explicit StandInDesktop(const std::string& root) : bin_(root + "/bin") {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(root + "/no-applications");
        for (const char* name : {"PATH", "BROWSER", "XDG_DATA_DIRS", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            if (value != nullptr)
                saved_[name] = value;
            else
                unset_.push_back(name);
        }
        setenv("PATH", bin_.c_str(), 1);
        unsetenv("BROWSER");
        setenv("XDG_DATA_DIRS", (root + "/no-applications").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/no-applications").c_str(), 1);
    }
    ~StandInDesktop() {
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
        for (const std::string& name : unset_)
            unsetenv(name.c_str());
    }
    StandInDesktop(const StandInDesktop&) = delete;
    StandInDesktop& operator=(const StandInDesktop&) = delete;

    const std::string& bin() const { return bin_; }

    // A program `name` in the PATH folder that records its arguments and
    // runs `then` (shell text; its own programs by absolute path, as PATH
    // holds only the stand-ins), ending with status `status`.
    void add(const std::string& name, int status, const std::string& then = "") {
        const std::string path = bin_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << args_file(name) << "\"\n"
                            << then << "\nexit " << status << "\n";
        chmod(path.c_str(), 0755);
    }

    // What `name` was given, one argument a line, over all its runs; empty
    // when it never ran.
    std::string args_of(const std::string& name) const {
        std::ifstream in(args_file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string args_file(const std::string& name) const { return bin_ + "/" + name + ".args"; }

    std::string bin_;
    std::map<std::string, std::string> saved_;
    std::vector<std::string> unset_;
};

}  // namespace uitest
