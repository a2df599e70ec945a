/*
 * Test helpers for the local-data tests. Sandbox builds a throwaway folder tree and, while it
 * lives, points the data-home and data-file-key environment variables at it. A few free functions
 * write, read, probe and hash files. FolderDownloader answers download requests from a local
 * folder, records each URL it is asked for, and misbehaves for a file name when told to.
 */
#include "tests/localdata/localdata_support.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_folder.h"
#include "utilities/util/data_file.h"

namespace localtest {

Sandbox::Sandbox() {
    const std::string dir = test_tmp::make_folder("vestorila-localdata");
    // With no folder, every later path would be relative to the working directory, so the test run
    // stops at once.
    if (dir.empty())
        std::abort();
    root_ = dir + "/";
    std::filesystem::create_directories(root_ + "prog/data");
    std::filesystem::create_directories(root_ + "home");
    // The third argument 1 overwrites any existing value, so code under test resolves its per-user
    // data folder inside the sandbox.
    setenv("XDG_DATA_HOME", (root_ + "home").c_str(), 1);
    setenv("VESTORILA_DATA_FILE_KEY", kTestKey, 1);
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
    unsetenv("XDG_DATA_HOME");
}

void write_qb(const std::string& path, const util::Json& doc) {
    // Any nonzero status aborts, because a test built on a file that was never written would give
    // misleading results.
    if (util::write_encrypted_file(path, doc.dump()) != 0)
        std::abort();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // Creates missing parent folders so callers can write into folders that do not exist yet;
    // trunc replaces any earlier content.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Reads the whole stream in one step; a file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string md5_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Writes two lowercase hex digits per digest byte, so MD5's 16 bytes give 32 characters;
        // the three-byte buffer leaves room for the terminator.
        snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

int FolderDownloader::download(const std::string& url, const std::string& path, bool* unanswered) {
    // Recorded before any check, so rejected and failing requests appear in urls too.
    urls.push_back(url);
    if (unanswered != nullptr)
        *unanswered = false;
    // A URL that does not start with base_ fails; with base "b/", the URL "b/x.qb" maps to the
    // name "x.qb".
    if (url.compare(0, base_.size(), base_) != 0)
        return -1;
    const std::string name = url.substr(base_.size());
    // A name with no kind set is served normally.
    const auto kind = kinds_.count(name) ? kinds_[name] : Kind::serve;
    if (kind == Kind::silent) {
        // Blocks the caller for the whole time-out, as a server that never answers would.
        std::this_thread::sleep_for(timeout_);
        if (unanswered != nullptr)
            *unanswered = true;
        return -1;
    }
    if (kind == Kind::garbage) {
        // The explicit length of 27 keeps every byte of the literal in the written file.
        write_bytes(path, std::string("\x01\x02 this is no data file \xff\xfe", 27));
        return 0;
    }
    // Checked before reading, so a missing source writes nothing at path.
    if (!exists(folder_ + "/" + name))
        return -1;
    const std::string bytes = read_bytes(folder_ + "/" + name);
    if (kind == Kind::partial) {
        // Halving rounds down, so a 9-byte file leaves 4 bytes; the partial file stays on disk
        // even though -1 is returned.
        write_bytes(path, bytes.substr(0, bytes.size() / 2));
        return -1;
    }
    write_bytes(path, bytes);
    return 0;
}

}  // namespace localtest
