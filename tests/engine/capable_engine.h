// What the engine cases run by a group member need: the group "vestorila", a
// throw-away id outside the machine's users, and a copy of a program made as
// the installation makes it (owner, group, mode, file capabilities).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"

namespace capable_engine {

// The group "vestorila", made when missing; (gid_t)-1 when it cannot be.
inline gid_t accelerating_group() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (const group* g = getgrnam("vestorila"))
            return g->gr_gid;
        pid_t pid = 0;
        if (plat::spawn_process({"/usr/sbin/groupadd", "--system", "-f", "vestorila"}, &pid) == 0)
            plat::wait_child(pid, 10000, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return static_cast<gid_t>(-1);
}

// An id from `from` on that is neither a user nor a group of the machine; 0
// when none is free.
inline uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    return 0;
}

// "setcap cap_net_admin,cap_net_raw+ep" as the file attribute.
inline std::string cap_net_admin_raw_blob() {
    const std::uint32_t words[5] = {0x02000001u, (1u << 12) | (1u << 13), 0, 0, 0};
    std::string b;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
    return b;
}

inline bool copy_as(const std::string& from, const std::string& to, uid_t owner, gid_t group,
                    mode_t mode) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && chown(to.c_str(), owner, group) == 0 && chmod(to.c_str(), mode) == 0;
}

// Gives the file the engine's two capabilities: 0, or the errno of the
// failure (ENOTSUP/EOPNOTSUPP: the file system holds no capabilities).
inline int give_capabilities(const std::string& path) {
    const std::string caps = cap_net_admin_raw_blob();
    return setxattr(path.c_str(), "security.capability", caps.data(), caps.size(), 0) == 0 ? 0
                                                                                           : errno;
}

}  // namespace capable_engine
