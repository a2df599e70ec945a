// libFuzzer target over the readers of other software's files that the
// installed-game detection takes in: a Wine prefix's registry file (keys,
// values of every type, both views), Steam's libraryfolders.vdf and app
// manifests, and Wine paths. Every reader gets the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "vestorila/core/game_source_readers.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

const char* const kRoots[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "Software\\Maker\\Game",
    "",
};

const char* const kValues[] = {
    "DisplayName", "InstallLocation", "DisplayIcon", "UninstallString", "", "midv2"};

// Walks a key's sub keys a few levels down, reading the values a scan reads.
void walk(const plat::WineRegFile& reg, const std::string& key, int depth) {
    for (const std::string& name : reg.sub_keys(key)) {
        const std::string sub = key + "\\" + name;
        check(reg.has_key(sub));
        for (const char* value : kValues) {
            plat::RegValue v;
            if (reg.query(sub, value, &v) == 0 &&
                (v.type == plat::kRegSz || v.type == plat::kRegExpandSz))
                check(!v.data.empty() && v.data.back() == '\0');
        }
        if (depth < 3)
            walk(reg, sub, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    plat::WineRegFile reg;
    reg.parse(text);
    for (const char* root : kRoots)
        for (int view : {0, 1}) {
            const std::string key = reg.view_path(root, view);
            if (view == 0 || !reg.is_win64())
                check(key == root);
            walk(reg, key, 0);
        }

    for (const std::string& folder : core::read_steam_library_folders(text))
        check(!folder.empty() && folder.front() == '/');
    std::uint32_t appid = 0;
    std::string name, installdir;
    if (core::read_steam_manifest(text, &appid, &name, &installdir))
        check(appid != 0);
    const std::string path = core::wine_unix_path("/p", text);
    check(path.empty() || path.front() == '/');
    return 0;
}
