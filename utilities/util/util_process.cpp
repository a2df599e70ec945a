#include "utilities/util/util_process.h"

#include <unistd.h>

#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/root_owned.h"
#include "utilities/util/util_log.h"

namespace util {
namespace {

// Unicode-unaware folding beyond ASCII is not needed: image names that differ
// only in the case of non-ASCII letters are not expected.
bool equal_ignore_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

std::uint32_t is_admin(bool* flag) {
    *flag = geteuid() == 0;
    return 0;
}

std::uint32_t run_as_admin(const std::string& program, const std::vector<std::string>& args,
                           int /*show_mode*/, pid_t* child_pid) {
    if (child_pid)
        *child_pid = 0;
    bool admin = false;
    if (std::uint32_t err = is_admin(&admin))
        return err;
    std::vector<std::string> argv;
    std::string target = program;
    if (!admin) {
        // pkexec runs the file with root's rights: only one that nobody but
        // root could have changed or swapped, by its resolved path.
        std::string why;
        if (!root_owned_program(program, &target, &why)) {
            LOG_ERROR(
                "pkexec refused for %s: %s; only a program root alone can change, in "
                "folders root alone can change (the installed program folder), is run "
                "with root's rights",
                program.c_str(), why.c_str());
            return plat::kErrorAccessDenied;
        }
        argv.push_back("pkexec");
    }
    argv.push_back(target);
    argv.insert(argv.end(), args.begin(), args.end());
    return plat::spawn_process(argv, child_pid);
}

bool find_process(const std::string& name, pid_t* pid) {
    *pid = 0;
    for (const auto& p : plat::list_processes()) {
        if (equal_ignore_ascii_case(p.image_name, name)) {
            *pid = p.pid;
            return true;
        }
    }
    return false;
}

bool find_process(const std::u16string& name, pid_t* pid) {
    std::string utf8;
    try {
        utf8 = wide_to_utf8(name);
    } catch (...) {
        *pid = 0;
        return false;
    }
    return find_process(utf8, pid);
}

}  // namespace util
