/*
 * Shared helpers for the core tests. When the tests run as root, a global test environment moves
 * the process into its own network namespace with loopback up, and points XDG_DATA_HOME at a
 * scratch folder that lasts until the last test ends. in_private_netns reports whether that setup
 * worked. TempDir makes a scratch folder and removes it with all its contents. The remaining
 * helpers find the test binary's folder, copy a program, dial a loopback port, wait for a process
 * to disappear, and wait for a peer to end a connection.
 */
#include "tests/core/core_test_support.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace coretest {
namespace {

// Set only by SetUp. It stays false when not root, when unshare fails, or when loopback cannot be
// brought up.
bool g_private_netns = false;

// Loopback in a new namespace starts down. The flags are read and then written back with IFF_UP,
// and both calls must succeed.
bool bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Moves the whole test process (single-threaded still) into an anonymous
// network namespace with loopback up; engines it starts inherit it.
class PrivateNetns : public ::testing::Environment {
public:
    // Tests for a non-root user run in the current namespace with nothing changed.
    void SetUp() override {
        if (geteuid() != 0)
            return;
        if (unshare(CLONE_NEWNET) != 0)
            return;
        g_private_netns = bring_loopback_up();
        // The engine and the controller keep their per-user files here.
        home_ = std::make_unique<TempDir>();
        // The new folder path ends in '/', so appending "ves_tor_ila/log" gives a path inside it.
        setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
        // Its log folder, as the client makes it before the engine's first
        // start (a log never makes its folder, and would fall back to one in
        // TMPDIR).
        std::error_code ec;
        std::filesystem::create_directories(home_->path() + "ves_tor_ila/log", ec);
    }

    // After the last test: the folder goes with everything in it.
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<TempDir> home_;
};

// Registering at static initialisation puts SetUp before any test. Google Test owns and deletes
// the environment.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new PrivateNetns);

}  // namespace

bool in_private_netns() {
    return g_private_netns;
}

TempDir::TempDir() {
    const std::string made = test_tmp::make_folder("vcore-test");
    // The trailing '/' lets callers append names directly. An empty path means the folder could
    // not be made, and the destructor then removes nothing.
    path_ = made.empty() ? std::string() : made + "/";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string bin_dir() {
    char buf[4096];
    // readlink adds no terminating NUL, so its returned length builds the string; one byte is kept
    // spare. For example, "/a/b/core_test" gives "/a/b/".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

bool copy_program(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    // The copy is made executable with mode 0755. Failure of either the copy or the chmod gives
    // false.
    return !ec && chmod(to.c_str(), 0755) == 0;
}

int connect_loopback(std::uint16_t port_network_order) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is already in network byte order, so it is used as given, with no htons.
    to.sin_port = port_network_order;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Signal 0 only probes for the process; ESRCH means no such process. Any other failure,
        // such as EPERM, counts as still present, and an unreaped child also still exists.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Data that arrives is read and discarded. A recv of 0 or less means the peer ended the connection
// and gives true. A timeout or a failed poll gives false.
bool sees_close(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return true;
    }
}

}  // namespace coretest
