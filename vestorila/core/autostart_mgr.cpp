#include "vestorila/core/autostart_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "platform/folders.h"

namespace core {
namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// Escapes of the desktop entry format's string values.
std::string escape_string(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool unescape_string(const std::string& s, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (++i == s.size())
            return false;
        switch (s[i]) {
            case '\\':
                *out += '\\';
                break;
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            case 'r':
                *out += '\r';
                break;
            case 's':
                *out += ' ';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool write_file_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string path_to_exec(const std::string& path) {
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; a '%'
    // is doubled (field codes). Then the value's own string escapes apply.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_string(quoted);
}

bool exec_to_path(const std::string& exec, std::string* path) {
    std::string value;
    if (!unescape_string(exec, &value) || value.empty())
        return false;
    std::string out;
    if (value.front() == '"') {
        std::size_t i = 1;
        for (; i < value.size() && value[i] != '"'; ++i) {
            char c = value[i];
            if (c == '\\') {
                if (++i == value.size())
                    return false;
                c = value[i];
            } else if (c == '%') {
                if (++i == value.size() || value[i] != '%')
                    return false;
            }
            out += c;
        }
        if (i + 1 != value.size())  // no closing quote, or something after it
            return false;
    } else {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '`' ||
                c == '$' || c == '\n')
                return false;
            if (c == '%') {
                if (++i == value.size() || value[i] != '%')
                    return false;
            }
            out += c;
        }
    }
    *path = out;
    return true;
}

AutoStartMgr& AutoStartMgr::instance() {
    static AutoStartMgr* mgr = new AutoStartMgr();
    return *mgr;
}

AutoStartMgr::AutoStartMgr(const std::string& program_path) {
    std::string path = program_path;
    if (path.empty()) {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
            return;
        path.assign(buf, static_cast<std::size_t>(n));
    }
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return;
    full_path = path;
    file_name = name;
}

std::string AutoStartMgr::entry_path() const {
    const std::string config = plat::user_config_home();
    if (file_name.empty() || config.empty() || config.front() != '/')
        return std::string();
    return config + "/autostart/" + file_name + ".desktop";
}

bool AutoStartMgr::set_auto_start() {
    const std::string path = entry_path();
    if (path.empty())
        return false;
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string config = folder.substr(0, folder.rfind('/'));
    mkdir(config.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escape_string(file_name) + "\n";
    text += "Exec=" + path_to_exec(full_path) + "\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return write_file_atomically(path, text);
}

bool AutoStartMgr::remove_auto_start() {
    const std::string path = entry_path();
    return !path.empty() && unlink(path.c_str()) == 0;
}

bool AutoStartMgr::is_auto_start() const {
    const std::string path = entry_path();
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line, group, exec;
    bool have_exec = false, hidden = false;
    std::size_t total = 0;
    while (std::getline(in, line)) {
        total += line.size() + 1;
        if (total > kMaxEntryBytes)
            return false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        if (group != "[Desktop Entry]")
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        value.erase(0, value.find_first_not_of(' ') == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(' '));
        if (key == "Exec") {
            exec = value;
            have_exec = true;
        } else if (key == "Hidden" && value == "true") {
            hidden = true;
        } else if (key == "X-GNOME-Autostart-enabled" && value == "false") {
            hidden = true;
        }
    }
    std::string program;
    return have_exec && !hidden && exec_to_path(exec, &program) && program == full_path;
}

}  // namespace core
