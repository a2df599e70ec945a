// Shared pieces of the local-data tests: a sandbox holding a program folder
// and a per-user data home, the test's data-file key, enciphered files, and a
// downloader that serves files from a folder of the test's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utilities/util/json.h"
#include "vestorila/core/configfilemgr.h"

namespace localtest {

inline constexpr const char* kTestKey = "LocalData-Test-Key-27-chars";  // 27 characters

// A fresh folder tree: program folder "prog/" (with "prog/data/") and the data
// home "home/" ($XDG_DATA_HOME while the sandbox lives). Sets the test key.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    const std::string& root() const { return root_; }
    std::string program_dir() const { return root_ + "prog/"; }
    std::string installed(const std::string& name) const { return root_ + "prog/data/" + name; }
    std::string local_dir() const { return root_ + "home/ves_tor_ila"; }
    std::string user_copy(const std::string& name) const { return local_dir() + "/data/" + name; }

private:
    std::string root_;
};

// Enciphers the compact text of doc into path with the test key.
void write_qb(const std::string& path, const util::Json& doc);
void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);
bool exists(const std::string& path);
std::string md5_of(const std::string& bytes);

// Serves url = base + name from folder/name. Behaviours per name.
class FolderDownloader : public core::FileDownloader {
public:
    enum class Kind {
        serve,    // copy the file (missing file: -1, nothing written)
        partial,  // write the first half into path, then fail
        garbage,  // write bytes that are no data file and report success
        silent,   // wait for the time-out, then fail (unanswered)
    };
    FolderDownloader(std::string base, std::string folder) : base_(base), folder_(folder) {}
    void set_kind(const std::string& name, Kind kind) { kinds_[name] = kind; }
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
    int download(const std::string& url, const std::string& path, bool* unanswered) override;

    std::vector<std::string> urls;  // every request, in order

private:
    std::string base_;
    std::string folder_;
    std::map<std::string, Kind> kinds_;
    std::chrono::milliseconds timeout_{200};
};

}  // namespace localtest
