#include "utilities/util/root_owned.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace util {
namespace {

std::string describe(const std::string& path, const struct stat& st) {
    char text[64];
    std::snprintf(text, sizeof text, " (owner uid %u, mode %04o)", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return path + text;
}

std::string real_path(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (r == nullptr)
        return {};
    std::string out = r;
    std::free(r);
    return out;
}

bool folders_root_owned(std::string dir, std::string* why) {
    for (;;) {
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = dir + " is not a folder";
            return false;
        }
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (st.st_uid != 0 || (others_write && (st.st_mode & S_ISVTX) == 0)) {
            *why = "the folder " + describe(dir, st) + " is not root's alone";
            return false;
        }
        if (dir == "/")
            return true;
        const std::size_t slash = dir.find_last_of('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

}  // namespace

bool root_owned_folder(const std::string& folder, std::string* why) {
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    const std::string dir = real_path(folder);
    if (dir.empty()) {
        *why = folder + " cannot be resolved";
        return false;
    }
    return folders_root_owned(dir, why);
}

bool root_owned_program(const std::string& program, std::string* resolved, std::string* why) {
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    if (program.empty() || program.front() != '/') {
        *why = "'" + program + "' is not an absolute path";
        return false;
    }
    const std::string path = real_path(program);
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = program + " is not a program file";
        return false;
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the program " + describe(path, st) + " is not root's alone";
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    if (!folders_root_owned(slash == 0 ? "/" : path.substr(0, slash), why))
        return false;
    if (resolved != nullptr)
        *resolved = path;
    return true;
}

}  // namespace util
