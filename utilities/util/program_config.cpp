#include "utilities/util/program_config.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "utilities/util/util_path.h"

namespace util {
namespace {

constexpr const char* kConfigFileName = "vestorila.conf";
constexpr const char* kEnvPrefix = "VESTORILA_";

struct Settings {
    std::mutex mutex;
    bool loaded = false;
    std::map<std::string, std::string> values;
};

Settings& settings() {
    static Settings* s = new Settings();  // never destroyed: readable until the very end
    return *s;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string trim_blanks(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Lines "key=value". Blanks around the key are dropped; the value is kept
// byte for byte (a secret may hold blanks), only a line end's "\r" is not part
// of it. Lines whose first non-blank character is "#" and lines without "="
// are skipped; a later line for the same key wins.
std::map<std::string, std::string> read_settings_file() {
    std::map<std::string, std::string> values;
    std::string folder = exe_dir();
    if (folder.empty())  // the program's folder is unknown: there is no file to read
        return values;
    std::ifstream in(path_join(folder, kConfigFileName), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string trimmed = trim_blanks(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim_blanks(line.substr(0, eq));
        if (key.empty())
            continue;
        values[key] = line.substr(eq + 1);
    }
    return values;
}

std::string env_name(const std::string& key) {
    std::string name = kEnvPrefix;
    for (char c : key)
        name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
}

}  // namespace

std::optional<std::string> program_setting(const std::string& key) {
    // A program raised above its caller (the engine's file capabilities,
    // set-id) takes nothing from the caller's environment: secure_getenv
    // answers nothing there, and only the file beside the program counts.
    if (const char* env = secure_getenv(env_name(key).c_str()))
        return std::string(env);
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.loaded) {
        s.values = read_settings_file();
        s.loaded = true;
    }
    auto it = s.values.find(key);
    if (it == s.values.end())
        return std::nullopt;
    return it->second;
}

void reload_program_settings() {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.values = read_settings_file();
    s.loaded = true;
}

std::string data_file_key() {
    return program_setting("data_file_key").value_or(std::string());
}

}  // namespace util
