// Shared pieces of the engine-control tests: the private network namespace
// that every test of this binary runs in, program folders holding an engine,
// and loopback helpers.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace coretest {

// True when the test process runs in a network namespace of its own (made
// before the first test; needs root). Tests that launch an engine skip
// otherwise.
bool in_private_netns();

// A fresh folder (ending in "/") removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The folder of the test binary, where the build puts every program.
std::string bin_dir();

// Copies the file `from` to `to`, executable. False on failure.
bool copy_program(const std::string& from, const std::string& to);

// A blocking TCP connection to 127.0.0.1 at `port_network_order`; -1 on failure.
int connect_loopback(std::uint16_t port_network_order);

// Waits until `pid` no longer exists (reaped by whoever is its parent).
bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout);

// True when recv on fd sees the end of the stream (or a reset) within timeout.
bool sees_close(int fd, std::chrono::milliseconds timeout);

}  // namespace coretest
