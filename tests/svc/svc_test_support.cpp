/*
 * Before the first test, one global environment moves the process, when it runs as root, into a
 * new network namespace with loopback up, and records whether that worked. The test certificates
 * are made once on first use into a temporary folder that a second environment deletes after the
 * last test. Client settings go through environment variables, and an empty value removes the
 * variable. FakeWindows and Results are mutex-guarded queues: producers push and wake waiters, and
 * take waits up to a timeout for the first entry.
 */
#include "tests/svc/svc_test_support.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace svctest {
namespace {

// True only when both unshare and bringing loopback up succeeded.
bool g_private_netns = false;

// A new network namespace starts with loopback down, so its flags are read and IFF_UP is added;
// any failing step gives false.
bool bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes keeps the zeroed last byte as the name's terminator.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

class PrivateNetns : public ::testing::Environment {
public:
    void SetUp() override {
        // When the process is not root or unshare fails, it stays in its current namespace and the
        // flag stays false.
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            return;
        g_private_netns = bring_loopback_up();
    }
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new PrivateNetns);

// The test certificates' folder, made on first use; removed after the last
// test, so that no run leaves its keys behind in /tmp.
TempDir* g_pki_dir = nullptr;

class PkiCleanup : public ::testing::Environment {
public:
    // This runs after the last test, and the TempDir destructor removes the certificates' folder.
    void TearDown() override {
        delete g_pki_dir;
        g_pki_dir = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment* const g_pki_env =
    ::testing::AddGlobalTestEnvironment(new PkiCleanup);

}  // namespace

bool in_private_netns() {
    return g_private_netns;
}

TempDir::TempDir() {
    const std::string made = test_tmp::make_folder("vsvc-test");
    // An empty path marks a folder that could not be made; otherwise the trailing "/" lets callers
    // append file names directly.
    path_ = made.empty() ? std::string() : made + "/";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

const peer::TestPki& pki() {
    // The lambda runs only on the first call; a failure is recorded as a test failure, but the
    // object is still returned and is never freed.
    static peer::TestPki* made = [] {
        g_pki_dir = new TempDir();
        auto* p = new peer::TestPki();
        if (!peer::make_test_pki(g_pki_dir->path(), *p))
            ADD_FAILURE() << "test certificates could not be made";
        return p;
    }();
    return *made;
}

namespace {
// An empty value removes the variable, so the client falls back to its own default.
void set_or_unset(const char* name, const std::string& value) {
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}
}  // namespace

void set_client_settings(const std::string& ca_file, const std::string& connect_timeout,
                         const std::string& read_timeout) {
    set_or_unset("VESTORILA_SERVICE_CA_FILE", ca_file);
    set_or_unset("VESTORILA_SERVICE_CONNECT_TIMEOUT", connect_timeout);
    set_or_unset("VESTORILA_SERVICE_READ_TIMEOUT", read_timeout);
}

core::WindowHandle FakeWindows::open() {
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(next_);
    // Handles start at 100 and are never reused, so a closed handle stays refused.
    return next_++;
}

void FakeWindows::close(core::WindowHandle window) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(window);
}

bool FakeWindows::post(core::WindowHandle window, std::uint32_t message, std::int64_t,
                       std::unique_ptr<core::MessagePayload> payload) {
    std::lock_guard<std::mutex> lock(mu_);
    // A post to an unopened or closed handle is counted and its payload dropped.
    if (!live_.count(window)) {
        ++refused_;
        return false;  // payload freed on return
    }
    delivered_.push_back(Delivered{window, message, std::move(payload)});
    cv_.notify_all();
    return true;
}

std::optional<FakeWindows::Delivered> FakeWindows::take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups; when the timeout passes with nothing queued
    // the result is nullopt.
    if (!cv_.wait_for(lock, timeout, [&] { return !delivered_.empty(); }))
        return std::nullopt;
    Delivered d = std::move(delivered_.front());
    delivered_.pop_front();
    return d;
}

int FakeWindows::refused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
}

core::MsgCallback Results::callback() {
    // The callback keeps this, so the Results object must outlive every request that may still
    // call it.
    return [this](core::MsgResult r) {
        std::lock_guard<std::mutex> lock(mu_);
        results_.push_back(std::move(r));
        cv_.notify_all();
    };
}

std::optional<core::MsgResult> Results::take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !results_.empty(); }))
        return std::nullopt;
    core::MsgResult r = std::move(results_.front());
    results_.pop_front();
    return r;
}

}  // namespace svctest
