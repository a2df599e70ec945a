// Shared pieces of the client-manager tests: a temporary folder tree that
// stands in for HOME and the XDG folders while a test runs.
#pragma once

#include <string>

namespace clienttest {

// A fresh folder (ending in "/"); HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CONFIG_DIRS point inside it while the object lives.
class HomeBox {
public:
    HomeBox();
    ~HomeBox();
    const std::string& root() const { return root_; }
    std::string config_home() const { return root_ + "config"; }
    std::string machine_config() const { return root_ + "etc-xdg"; }

private:
    std::string root_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
std::string sha256_hex(const std::string& bytes);

}  // namespace clienttest
