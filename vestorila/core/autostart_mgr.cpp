/*
 * Manages a desktop entry in the user's autostart folder that launches this program at login. The
 * constructor fixes the program path and entry name, set_auto_start writes the entry with an Exec
 * line from path_to_exec, and remove_auto_start deletes it. is_auto_start reads the entry back,
 * rejects hidden or disabled ones and compares exec_to_path's result with the program path. Both
 * conversions go through a GKeyFile, so the key file's escaping is applied the same way on writing
 * and reading.
 */
#include "vestorila/core/autostart_mgr.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>

#include "platform/folders.h"

namespace core {
namespace {

// An entry file larger than this counts as not set and is never read in full.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

}  // namespace

// For example, /opt/a b/run%x becomes "/opt/a b/run%%x" before the key-file escaping is applied.
std::string path_to_exec(const std::string& path) {
    // The desktop entry format quotes an argument in double quotes, a '"',
    // '`', '$' or '\' inside taking a backslash, and doubles a '%' (field
    // codes); the key file then applies its own string escapes.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, "Exec", quoted.c_str());
    // get_value returns the escaped form that set_string stored, which is the text a file holds; a
    // null from GLib gives an empty string.
    GText value(g_key_file_get_value(file.get(), kGroup, "Exec", nullptr));
    return value ? std::string(value.get()) : std::string();
}

bool exec_to_path(const std::string& exec, std::string* path) {
    // The key file's string escapes, then the shell-like quoting GLib's own
    // launcher reads an Exec line with.
    KeyFile file(g_key_file_new());
    g_key_file_set_value(file.get(), kGroup, "Exec", exec.c_str());
    GText value(g_key_file_get_string(file.get(), kGroup, "Exec", nullptr));
    // An empty value, quoting that does not parse, or anything but exactly one argument makes the
    // conversion fail.
    if (!value || *value == '\0')
        return false;
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(value.get(), &argc, &argv, nullptr))
        return false;
    const std::string arg = argc == 1 ? std::string(argv[0]) : std::string();
    g_strfreev(argv);
    if (arg.empty())
        return false;
    // Exactly the program: a field code (%u, %f ...) would add an argument.
    std::string out;
    // "%%" becomes "%", while any other '%' sequence or a trailing '%' rejects the line, so "a%%b"
    // gives "a%b" and "a%u" fails.
    for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '%' && (++i == arg.size() || arg[i] != '%'))
            return false;
        out += arg[i];
    }
    *path = out;
    return true;
}

AutoStartMgr& AutoStartMgr::instance() {
    // Created on first use and never deleted, so it outlives static destructors.
    static AutoStartMgr* mgr = new AutoStartMgr();
    return *mgr;
}

// With no path given it reads /proc/self/exe. A failed or truncated readlink, or a name that is
// empty, "." or "..", leaves full_path and file_name empty, so every other method then fails or
// reports false.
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

// Empty unless the config home is absolute; otherwise "<config>/autostart/<file_name>.desktop".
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
    // The mkdir results are ignored: an existing folder is fine, and any other failure shows up
    // when the write fails.
    mkdir(config.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                          G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, file_name.c_str());
    g_key_file_set_value(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC,
                         path_to_exec(full_path).c_str());
    g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    GText text(g_key_file_to_data(file.get(), &length, nullptr));
    if (!text)
        return false;
    // Written whole or not at all: a temporary file renamed over the entry.
    return g_file_set_contents_full(
               path.c_str(), text.get(), static_cast<gssize>(length),
               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                  G_FILE_SET_CONTENTS_DURABLE),
               0644, nullptr) != FALSE;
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
    // Reads one byte past the limit, so an oversized file is detected without reading it all.
    std::string text(kMaxEntryBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.gcount() > static_cast<std::streamsize>(kMaxEntryBytes))
        return false;
    text.resize(static_cast<std::size_t>(in.gcount()));
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return false;
    // Hidden, or switched off for GNOME: not started.
    auto flag = [&file](const char* key, bool* value) {
        GError* error = nullptr;
        *value = g_key_file_get_boolean(file.get(), kGroup, key, &error) != FALSE;
        const bool read = error == nullptr;
        if (error != nullptr)
            g_error_free(error);
        return read;
    };
    bool hidden = false, enabled = true;
    if ((flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, &hidden) && hidden) ||
        (flag("X-GNOME-Autostart-enabled", &enabled) && !enabled))
        return false;
    // Counts as started only when the Exec line names exactly this program's full path; an entry
    // for another copy, or one with arguments, counts as off.
    GText exec(g_key_file_get_value(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    std::string program;
    return exec && exec_to_path(exec.get(), &program) && program == full_path;
}

}  // namespace core
