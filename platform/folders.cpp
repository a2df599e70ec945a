#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace plat {

std::string program_dir() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    std::string path(buf.data(), static_cast<size_t>(n));
    auto pos = path.rfind('/');
    if (pos == std::string::npos)
        return {};
    return path.substr(0, pos + 1);
}

uid_t folder_owner_uid() {
    const char* pk = std::getenv("PKEXEC_UID");
    if (pk && *pk && geteuid() == 0) {
        char* end = nullptr;
        unsigned long v = std::strtoul(pk, &end, 10);
        if (end && *end == '\0')
            return static_cast<uid_t>(v);
    }
    return getuid();
}

std::string home_dir() {
    uid_t uid = folder_owner_uid();
    if (uid == getuid()) {
        const char* home = std::getenv("HOME");
        if (home && *home)
            return home;
    }
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return "/";
}

static std::string xdg_dir(const char* var, const char* fallback) {
    // Under pkexec the environment is root's: only the caller's home counts.
    bool via_pkexec = folder_owner_uid() != getuid();
    const char* v = via_pkexec ? nullptr : std::getenv(var);
    std::string dir = (v && *v == '/') ? std::string(v) : home_dir() + fallback;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string user_data_home() {
    return xdg_dir("XDG_DATA_HOME", "/.local/share");
}

std::string user_config_home() {
    return xdg_dir("XDG_CONFIG_HOME", "/.config");
}

std::string app_data_dir() {
    return user_data_home() + "/ves_tor_ila";
}

}  // namespace plat
