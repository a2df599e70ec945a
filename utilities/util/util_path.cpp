#include "utilities/util/util_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/folders.h"
#include "platform/win_errors.h"

namespace util {

std::string path_join(const std::string& folder, const std::string& name) {
    std::string out = folder;
    if (out.empty() || (out.back() != '/' && out.back() != '\\'))
        out += '/';
    out += name;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string exe_dir() {
    return plat::program_dir();
}

bool create_dir_recursive(const std::string& path_in) {
    std::string path = path_in;
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        plat::set_last_error(plat::kErrorPathNotFound);
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        plat::set_last_error(plat::kErrorAlreadyExists);
        return false;
    }
    auto pos = path.rfind('/');
    if (pos != std::string::npos && pos > 0) {
        if (!create_dir_recursive(path.substr(0, pos)))
            return false;
    }
    // Folders made here are the user's own: nobody else may look in.
    // Folders that exist already are left as they are.
    if (mkdir(path.c_str(), 0700) == 0)
        return true;
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;  // created meanwhile by someone else
    plat::set_last_error(err == EEXIST ? plat::kErrorAlreadyExists : plat::error_from_errno(err));
    return false;
}

}  // namespace util
