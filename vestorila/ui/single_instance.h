// One running client per user session: a lock file held with flock (the
// kernel drops it when the process ends, also by a crash) and a Unix socket
// beside it, through which a second start asks the first to bring its main
// window forward.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The name of the lock, the socket and the main window's property.
inline constexpr const char* single_instance_name = "quelbrisat2018";
// The property's value on the main window.
inline constexpr std::int64_t kSingleInstanceProp = 2018;

class SingleInstance {
public:
    enum class Result {
        kFirst,  // this process holds the lock and listens
        kOther,  // another process holds it and was asked to come forward
        kError,  // no lock could be taken (logged): run without the rule
    };

    // $XDG_RUNTIME_DIR; else a folder "vestorila-<uid>" of our own under
    // /tmp (made 0700, refused when another user owns it). Empty when none.
    static std::string default_dir();

    explicit SingleInstance(std::string dir, std::string name = single_instance_name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // on_raise runs on the listener thread for each request of a second
    // start made by the same user.
    Result acquire(std::function<void()> on_raise);

    std::string lock_path() const { return dir_ + "/" + name_ + ".lock"; }
    std::string socket_path() const { return dir_ + "/" + name_ + ".sock"; }

private:
    void listen_loop();
    bool ask_first();

    const std::string dir_;
    const std::string name_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::function<void()> on_raise_;
    std::thread thread_;
};

// On the interface thread: restores, shows and raises the window that
// carries the single-instance property (the main window); nothing while it
// does not exist yet. True when a window came forward.
bool raise_instance_window();
