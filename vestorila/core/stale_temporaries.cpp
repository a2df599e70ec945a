#include "vestorila/core/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace core {
namespace {

bool alnum_tail(const std::string& name, std::size_t from, std::size_t count) {
    if (name.size() != from + count)
        return false;
    for (std::size_t i = from; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void sweep(int dir_fd, const std::string& path, int depth, std::vector<std::string>& removed) {
    DIR* d = fdopendir(dir_fd);
    if (d == nullptr) {
        close(dir_fd);
        return;
    }
    std::vector<std::string> folders;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0)
                folders.push_back(name);
        } else if (S_ISREG(st.st_mode) && is_stale_temporary_name(name) &&
                   unlinkat(dirfd(d), name.c_str(), 0) == 0) {
            removed.push_back(path + "/" + name);
        }
    }
    for (const std::string& name : folders) {
        const int fd =
            openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            sweep(fd, path + "/" + name, depth - 1, removed);
    }
    closedir(d);
}

}  // namespace

bool is_stale_temporary_name(const std::string& name) {
    if (name.size() > 1 && name[0] == '.') {
        // ".<name>.part-XXXXXX"
        const std::size_t part = name.rfind(".part-");
        if (part != std::string::npos && part > 1 && alnum_tail(name, part + 6, 6))
            return true;
        // ".<name>.XXXXXX"
        if (name.size() > 9 && name[name.size() - 7] == '.' && alnum_tail(name, name.size() - 6, 6))
            return true;
    }
    // "<name>.part"
    if (name.size() > 5 && ends_with(name, ".part"))
        return true;
    // "registry.tmpPID"
    if (name.rfind("registry.tmp", 0) == 0 && name.size() > 12) {
        for (std::size_t i = 12; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i])))
                return false;
        }
        return true;
    }
    return false;
}

std::vector<std::string> remove_stale_temporaries(const std::string& folder, int depth) {
    std::vector<std::string> removed;
    if (folder.empty())
        return removed;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        sweep(fd, folder, depth, removed);
    return removed;
}

}  // namespace core
