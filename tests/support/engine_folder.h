// The engine's program folder as the privileged code of a test uses it: the
// tools the engine starts (the register tools, the TAP installer's folder),
// the adapter library, the settings file when the build has one and, where
// the test runs the engine as a process, the engine itself, copied from the
// build's program folder into a `ReachableFolder`. The engine runs tools only
// from folders root alone may change (as the installation lays them out),
// and the build tree may be a normal user's, in a home only its owner can
// enter; the test points the code at the copy (`LspAcc::set_tool_dir`,
// `VpnAcc::set_driver_folder` with `tap_driver_folder(path())`, the engine
// controller's program folder). The copy goes with the object.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_folder.h"

namespace test_tmp {

class EngineFolder {
public:
    enum class Parts { kTools, kToolsAndEngine };

    // `bin`: the build's program folder, ending in "/" (util::exe_dir() of a
    // test program).
    EngineFolder(const std::string& bin, Parts parts) : folder_("vestorila-programs") {
        if (folder_.path().empty())
            return;
        std::error_code ec;
        if (parts == Parts::kToolsAndEngine && !std::filesystem::exists(bin + "ove_trin", ec))
            return;
        for (const char* name :
             {"ove_trin", "Pellimar64", "Pellimar32", "tap", "libwintun.so", "vestorila.conf"}) {
            if (parts == Parts::kTools && std::string(name) == "ove_trin")
                continue;
            if (std::filesystem::exists(bin + name, ec) && folder_.copy(bin + name).empty())
                return;
        }
        path_ = folder_.path() + "/";
    }

    // The copy's folder, ending in "/"; empty when it could not be made whole.
    const std::string& path() const { return path_; }

private:
    ReachableFolder folder_;
    std::string path_;
};

}  // namespace test_tmp
