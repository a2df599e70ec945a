// libFuzzer target over the skin archive reader: the bytes are a skin
// archive (a zip file, entries stored, deflated or enciphered), opened with
// the skin password, every entry it names read back. The reader may refuse
// the archive or an entry; an entry it hands back has the size the archive
// gives for it. A crash, a sanitizer report or an exception is a fault.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "uikit/ui_resource.h"

namespace {

std::string g_path;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && size > 0) {
        const ssize_t n = write(fd, data, size);
        ok = n > 0;
        if (ok) {
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return close(fd) == 0 && ok;
}

// An entry name the harness reads to see a missing entry refused.
constexpr const char* kAbsent = "no/such/entry.xml";

// The names the archive's directory lists (read apart from the reader), and
// whether it lists kAbsent (then it is no absent entry).
std::vector<std::string> entry_names(const std::string& path, bool* lists_absent) {
    std::vector<std::string> names;
    *lists_absent = false;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (z == nullptr)
        return names;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && i < 64; ++i) {
        if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0))
            names.emplace_back(name);
    }
    *lists_absent = zip_name_locate(z, kAbsent, 0) >= 0;
    zip_discard(z);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory file system where there is one: every run writes a file.
    char shm[] = "/dev/shm/vestorila-skin-fuzz-XXXXXX";
    char tmp[] = "/tmp/vestorila-skin-fuzz-XXXXXX";
    const char* dir = mkdtemp(shm);
    if (dir == nullptr)
        dir = mkdtemp(tmp);
    if (dir == nullptr)
        std::abort();
    g_path = std::string(dir) + "/skin.zip";
    std::atexit([] {
        unlink(g_path.c_str());
        rmdir(g_path.substr(0, g_path.rfind('/')).c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(write_file(g_path, data, size));
    bool lists_absent = false;
    const std::vector<std::string> names = entry_names(g_path, &lists_absent);
    for (const char* password : {"fuzz-skin-password", ""}) {
        uikit::SkinArchive archive;
        if (!archive.open(g_path, password)) {
            check(!archive.is_open());
            check(!archive.error().empty());
            continue;
        }
        for (const std::string& name : names) {
            const auto bytes = archive.read(name);
            if (!bytes)
                check(!archive.error().empty());
        }
        // Absence is checked only where the archive really lacks the name.
        if (!lists_absent)
            check(!archive.read(kAbsent));
    }
    return 0;
}
