// libFuzzer target over the Wine registry-file reader alone: the bytes are a
// prefix's registry file (system.reg, user.reg), read, then every key walked
// from the top keys a few levels down in both views with the values a scan reads.
// Properties: a listed sub key with a name exists, also named in another case; text
// values end with their NUL; reading the same text again gives the same
// keys. A crash, a sanitizer report or a broken property is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

const char* const kValues[] = {
    "DisplayName", "InstallLocation", "DisplayIcon", "UninstallString", "", "@"};

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Every key below key (at most depth levels), in the reader's order.
void walk(const plat::WineRegFile& reg, const std::string& key, int depth,
          std::vector<std::string>& seen) {
    for (const std::string& name : reg.sub_keys(key)) {
        if (name.empty())
            continue;  // a key path with an empty part
        const std::string sub = key + "\\" + name;
        check(reg.has_key(sub));
        check(reg.has_key(upper_ascii(sub)));
        seen.push_back(sub);
        for (const char* value : kValues) {
            plat::RegValue v;
            if (reg.query(sub, value, &v) != 0)
                continue;
            if (v.type == plat::kRegSz || v.type == plat::kRegExpandSz)
                check(!v.data.empty() && v.data.back() == '\0');
            plat::RegValue again;
            check(reg.query(upper_ascii(sub), upper_ascii(value), &again) == 0);
            check(again.type == v.type && again.data == v.data);
        }
        if (depth < 4 && seen.size() < 4096)
            walk(reg, sub, depth + 1, seen);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    plat::WineRegFile reg;
    reg.parse(text);
    std::vector<std::string> seen;
    for (const char* top : {"", "Software", "System", "Software\\Wow6432Node"})
        walk(reg, top, 0, seen);
    for (const char* root :
         {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "Software\\Maker\\Game"}) {
        check(reg.view_path(root, 0) == root);
        const std::string view32 = reg.view_path(root, 1);
        check(reg.is_win64() ? view32 != root : view32 == root);
        walk(reg, view32, 2, seen);
    }

    plat::WineRegFile again;
    again.parse(text);
    check(again.is_win64() == reg.is_win64());
    std::vector<std::string> seen_again;
    for (const char* top : {"", "Software", "System", "Software\\Wow6432Node"})
        walk(again, top, 0, seen_again);
    check(seen_again.size() <= seen.size());
    for (std::size_t i = 0; i < seen_again.size(); ++i)
        check(seen_again[i] == seen[i]);
    return 0;
}
