#include "tests/client/client_support.h"
#include "tests/support/temp_folder.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace clienttest {

HomeBox::HomeBox() {
    const std::string dir = test_tmp::make_folder("vestorila-client");
    if (dir.empty())
        std::abort();
    root_ = dir + "/";
    std::filesystem::create_directories(root_ + "home");
    std::filesystem::create_directories(root_ + "etc-xdg");
    setenv("HOME", (root_ + "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", machine_config().c_str(), 1);
}

HomeBox::~HomeBox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_DIRS");
}

void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace clienttest
