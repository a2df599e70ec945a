// One running client per user: a lock file in the user's own data folder
// held with flock (the kernel drops it when the process ends, also by a
// crash), so two starts with the same home never both run, whatever their
// session; and a Unix socket beside it (or in the runtime folder where that
// path would be too long), through which a second start asks the first to
// bring its window forward and learns whether one came. The request names
// the asker's display: a start on another display (another session) is told
// so, and the first's window stays where it is. Where the data folder cannot
// be written (a home mounted read-only, a kiosk session), the lock and the
// socket of the runtime folder serve.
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
        kFirst,          // this process holds the lock and listens
        kOther,          // another process holds it and brought its window forward
        kOtherNoWindow,  // another process holds it but showed no window (or did not answer)
        kOtherSession,   // another process holds it and runs on another display
        kError,          // no lock could be taken (error() says why): do not run
    };

    // The session a display name stands for: ":1.0" and ":1" are one
    // ("host:display", the screen left out); "" for none.
    static std::string display_session(const char* display);

    // The user's data folder, $XDG_DATA_HOME/ves_tor_ila; "" when there is none.
    static std::string default_dir();
    // $XDG_RUNTIME_DIR; else a folder "vestorila-<uid>" of our own under
    // /tmp (made 0700, refused when another user owns it). Empty when none.
    static std::string runtime_dir();

    // dir is made (private to the user) when missing. The session is that of
    // $DISPLAY unless set_session gives another.
    explicit SingleInstance(std::string dir, std::string name = single_instance_name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The answer to one second start: true when a window came forward. May be
    // called on any thread, at most once; dropping it uncalled answers "none".
    using Reply = std::function<void(bool raised)>;
    // on_raise runs on the listener thread for each request of a second
    // start made by the same user.
    Result acquire(std::function<void(Reply)> on_raise);
    // Why acquire gave kError.
    const std::string& error() const { return error_; }
    void set_session(std::string session) { session_ = std::move(session); }
    const std::string& session() const { return session_; }

    // Set by acquire when the data folder could not be written and the
    // runtime folder's lock was used instead (settings cannot be saved
    // there either); read_only_reason() says why.
    bool read_only_home() const { return read_only_home_; }
    const std::string& read_only_reason() const { return read_only_reason_; }

    std::string lock_path() const { return dir_ + "/" + name_ + ".lock"; }
    const std::string& socket_path() const { return socket_path_; }

private:
    void listen_loop();
    Result ask_first();
    void place_socket();
    Result lock_or_ask();

    std::string dir_;
    const std::string name_;
    std::string session_;
    std::string socket_path_;
    std::string error_;
    bool read_only_home_ = false;
    std::string read_only_reason_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::function<void(Reply)> on_raise_;
    std::thread thread_;
};

// On the interface thread: restores, shows and raises the window that
// carries the single-instance property (the main window) and then its last
// active pop-up; during the start-up the splash. True when a window came
// forward.
bool raise_instance_window();
