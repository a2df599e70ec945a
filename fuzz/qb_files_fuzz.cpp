// libFuzzer target over the ".qb" decoding path: the bytes are the text of a
// settings file "user_data.qb", enciphered with the data-file key into a
// file of a scratch folder as the program writes it, then deciphered and
// read by the settings store as at start-up. The deciphered text must be the
// bytes up to their first NUL; settings that were read must be written and
// read back to the same text; a file that is not readable is set aside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "utilities/util/data_file.h"
#include "vestorila/core/userdatastore.h"

namespace {

std::string g_folder;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Whether the store set the file aside ("user_data.qb.bad-<time>[-n]"); every
// such copy is removed, so the next input starts from an empty folder.
bool removed_set_aside() {
    const std::string prefix = std::string(core::UserDataStore::kFileName) + ".bad";
    bool any = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(g_folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            any = true;
            std::filesystem::remove(e.path(), ec);
        }
    return any;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VESTORILA_DATA_FILE_KEY", "FuzzKeyOfTwentySevenLetters", 1);
    // A memory file system where there is one: every run writes a file.
    char shm[] = "/dev/shm/vestorila-qb-fuzz-XXXXXX";
    char tmp[] = "/tmp/vestorila-qb-fuzz-XXXXXX";
    const char* dir = mkdtemp(shm);
    if (dir == nullptr)
        dir = mkdtemp(tmp);
    if (dir == nullptr)
        std::abort();
    g_folder = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_folder, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = g_folder + "/" + core::UserDataStore::kFileName;
    unlink(path.c_str());
    check(util::write_encrypted_file(path, text) == 0);

    // An empty file reads as no file.
    std::string plain = "unchanged";
    const int read = util::read_encrypted_file(&plain, path);
    check(read == (text.empty() ? -1 : 0));
    check(plain == (text.empty() ? "unchanged" : text.substr(0, std::strlen(text.c_str()))));

    core::UserDataStore store([] { return g_folder; }, [] { return 1700000000000ull; });
    store.load();
    if (removed_set_aside()) {
        check(!exists(path));
        return 0;  // not settings: kept aside, the defaults stand
    }
    const std::string written = store.to_text();
    store.save();
    core::UserDataStore again([] { return g_folder; }, [] { return 1700000000000ull; });
    again.load();
    check(!removed_set_aside());
    check(again.to_text() == written);
    return 0;
}
