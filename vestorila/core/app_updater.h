// The client update: when the start-up answer offers a newer version the user
// is asked in a tip window; an accepted update downloads the installer into
// the per-user download folder, checks its MD5, and starts it with "/SILENT"
// before the program ends. The installer is started only after its MD5
// matched, only when it came over HTTPS (plain http only from a loopback
// host), and with mode 0700. The start goes through the root-owned helper
// VestorilaUpdate beside the program (through pkexec unless root), which
// copies the package into a folder only root can enter, checks the copy's
// MD5 again and starts that copy: the download folder is the user's, and a
// file there can be swapped between the check and the start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vestorila/core/appupdate_info.h"
#include "vestorila/core/http_download.h"

namespace core {

inline constexpr const char* kUpdatePackageName = "ves_tor_ila_pk.exe";
// The helper that starts the checked copy of the package as root.
inline constexpr const char* kUpdateHelperName = "VestorilaUpdate";
// Redirects the installer's download follows at most (https only, or plain
// http to this machine).
inline constexpr int kUpdateRedirectsMax = kDownloadRedirectsMax;

// The tip window (the interface kit's, or a test's).
class UpdateDialog {
public:
    virtual ~UpdateDialog() = default;
    // Shows text with the confirm button and, when cancel is not empty, the
    // cancel button; 1 when the user confirmed, anything else otherwise.
    virtual int show_tip(const std::u16string& text, const std::string& confirm,
                         const std::string& cancel) = 0;
};

// Part by part: parts that are both decimal numbers compare as numbers,
// others as text ignoring ASCII case; when one list of parts is a prefix of
// the other the shorter is smaller. <0, 0, >0.
int compare_versions(const std::string& a, const std::string& b);

class AppUpdater {
public:
    AppUpdater(UpdateDialog& dialog, std::string down_load_path, std::string client_version);

    void check_update(const AppUpdate& update);
    void UpdateClient(bool force_update, const std::string& local_version,
                      const std::string& new_version, const std::string& url,
                      const std::string& md5);
    void Update(const std::string& url, const std::string& md5);
    void insert_pkg(const std::string& package);

    std::string package_path() const;

    // Starting the installer: 0 and the pid, or an error value. Default:
    // update_helper with the package and the expected MD5 through
    // util::run_as_admin (pkexec unless root; pkexec only for a helper that
    // root alone can change).
    std::function<std::uint32_t(const std::string& program, const std::vector<std::string>& args,
                                pid_t* pid)>
        start_package;
    // Ending the program at once with exit code 0. Default: _exit(0).
    std::function<void()> end_program;
    // The helper's path: VestorilaUpdate in the program folder.
    std::string update_helper;

private:
    std::string expected_md5_;  // of the package Update is starting
    UpdateDialog& dialog_;
    const std::string down_load_path_;
    const std::string client_version_;
};

}  // namespace core
