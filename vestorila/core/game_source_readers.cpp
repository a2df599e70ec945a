/*
 * Reads text from other software, a line at a time, for finding installed games. vdf_tokens takes
 * the quoted strings from one VDF/ACF line; read_steam_library_folders and read_steam_manifest
 * keep only lines of exactly two strings. wine_unix_path turns a Windows drive path into its path
 * under a Wine prefix.
 */
#include "vestorila/core/game_source_readers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace core {
namespace {

// The quoted strings of a VDF/ACF line: "key" "value".
std::vector<std::string> vdf_tokens(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Text outside quotes (braces, tabs) is skipped, so a line like  "path"  "/home/a/Steam"
        // gives ["path", "/home/a/Steam"].
        if (line[i] != '"') {
            ++i;
            continue;
        }
        std::string tok;
        ++i;
        while (i < line.size() && line[i] != '"') {
            // A backslash makes the next character literal: "a\"b" reads as a"b. A backslash at
            // the end of the line is kept as it is.
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            tok += line[i++];
        }
        // A string with no closing quote is dropped together with the rest of the line.
        if (i >= line.size())
            break;  // unterminated
        ++i;
        out.push_back(std::move(tok));
    }
    return out;
}

}  // namespace

std::vector<std::string> read_steam_library_folders(const std::string& vdf) {
    std::vector<std::string> folders;
    std::istringstream in(vdf);
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> t = vdf_tokens(line);
        // Only absolute paths are taken, so a relative or empty value is ignored.
        if (t.size() == 2 && t[0] == "path" && !t[1].empty() && t[1].front() == '/')
            folders.push_back(t[1]);
    }
    return folders;
}

bool read_steam_manifest(const std::string& acf, std::uint32_t* appid, std::string* name,
                         std::string* installdir) {
    std::istringstream in(acf);
    std::string line;
    bool have_id = false;
    while (std::getline(in, line)) {
        const std::vector<std::string> t = vdf_tokens(line);
        if (t.size() != 2)
            continue;
        // Only the first appid that reads is taken; a later one, even valid, is ignored.
        if (t[0] == "appid" && !have_id) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(t[1].c_str(), &end, 10);
            // end must reach the terminator, so "12x" is refused, and zero or a value above 32
            // bits is refused too.
            if (!t[1].empty() && *end == '\0' && v > 0 && v <= 0xffffffffUL) {
                *appid = static_cast<std::uint32_t>(v);
                have_id = true;
            }
        } else if (t[0] == "name" && name->empty()) {
            *name = t[1];
        } else if (t[0] == "installdir" && installdir->empty()) {
            *installdir = t[1];
        }
    }
    // name and installdir are filled only while empty, so the caller must pass them empty to get
    // the first value of each.
    return have_id;
}

std::string wine_unix_path(const std::string& prefix, const std::string& windows_path) {
    std::string p = windows_path;
    if (!p.empty() && p.front() == '"')
        p.erase(0, 1);
    // The path stops at the first quote left, which cuts a trailing argument:
    // "\"C:\\Games\\x.exe\" -w" keeps C:\Games\x.exe.
    if (const std::size_t q = p.find('"'); q != std::string::npos)
        p.resize(q);
    if (!p.empty() && p.front() == '/')
        return p;
    if (p.size() < 2 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])))
        return std::string();
    std::string rest = p.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))));
    // For C:\Games\x.exe this gives prefix/dosdevices/c:/Games/x.exe, with the drive letter made
    // lower case.
    return prefix + "/dosdevices/" + drive + ":" + rest;
}

}  // namespace core
