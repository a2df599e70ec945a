#include "vestorila/core/ovetrinio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/win_errors.h"
#include "utilities/util/ipc_frame.h"
#include "utilities/util/json.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"
#include "utilities/util/util_process.h"
#include "utilities/util/util_socket.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/service_usage_events.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_messages.h"

namespace core {

// One launched engine: its pid once the launch is done, how it was started,
// and what the watch and the channel learnt about it.
struct OveTrinIo::Session {
    std::mutex mu;
    std::condition_variable cv;
    bool launch_done = false;  // guarded by mu
    pid_t pid = 0;             // written once before launch_done
    int pidfd = -1;            // the launched process, opened before it can be reaped
    bool elevated = false;
    bool restore_only = false;  // launched for its start-up restore alone

    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // wakes the watch
    std::atomic<bool> stop{false};
    std::atomic<bool> ok_received{false};
    std::atomic<bool> reaped{false};
    std::atomic<bool> accepted{false};         // a connection passed the owner check
    std::atomic<bool> acc_started{false};      // a "start_acc" went out
    std::atomic<bool> acc_stopped{false};      // its "stop_acc_result" came back
    std::atomic<std::int32_t> select_mode{0};  // of the "start_acc" that went out
    std::atomic<std::int64_t> log_offset{-1};  // the engine log's size when it went out

    void set_ok_received() {
        std::lock_guard<std::mutex> lock(mu);
        ok_received.store(true);
        cv.notify_all();
    }

    ~Session() {
        if (wake_fd >= 0)
            close(wake_fd);
        if (pidfd >= 0)
            close(pidfd);
    }

    void set_launched(pid_t launched, bool was_elevated) {
        std::lock_guard<std::mutex> lock(mu);
        pid = launched;
        if (launched > 0)
            pidfd = plat::open_pidfd(launched);
        elevated = was_elevated;
        launch_done = true;
        cv.notify_all();
    }

    // Waits for the launch's outcome; false when it failed or took too long.
    bool wait_launched(int timeout_ms, pid_t* launched, bool* was_elevated) {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return launch_done; }))
            return false;
        *launched = pid;
        *was_elevated = elevated;
        return pid > 0;
    }

    void wake() {
        stop.store(true);
        std::uint64_t one = 1;
        if (wake_fd >= 0)
            (void)!write(wake_fd, &one, sizeof(one));
    }
};

// Engines that a stop ended (or, elevated, left to end with the channel) but
// that had not ended when its wait ran out: a large process on a loaded
// machine takes its time. The reaper thread reaps each the moment it ends
// (its pidfd turns readable), so none stays a zombie until some later stop;
// the thread runs while any is left and holds this object, not the
// controller, so it may outlive a controller that is destroyed meanwhile.
struct OveTrinIo::EndedEngines {
    struct Engine {
        pid_t pid;
        int pidfd;  // owned; -1 where the kernel gave none
    };
    std::mutex mu;
    std::vector<Engine> engines;  // guarded by mu
    bool running = false;         // guarded by mu: a reaper thread runs
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~EndedEngines() {
        if (wake_fd >= 0)
            close(wake_fd);
        for (const Engine& e : engines) {
            if (e.pidfd >= 0)
                close(e.pidfd);
        }
    }

    void wake() {
        std::uint64_t one = 1;
        if (wake_fd >= 0)
            (void)!write(wake_fd, &one, sizeof(one));
    }

    // True when the engine was reaped now, or is no child to reap any more.
    static bool reap(const Engine& e) {
        if (e.pidfd < 0)
            return plat::wait_child(e.pid, 0, nullptr) != 0;
        siginfo_t info{};
        if (waitid(P_PIDFD, static_cast<id_t>(e.pidfd), &info, WEXITED | WNOHANG) == 0)
            return info.si_pid != 0;
        if (errno == EINVAL)  // a kernel that waits by pid only
            return plat::wait_child(e.pid, 0, nullptr) != 0;
        return errno != EINTR;  // ECHILD: reaped already
    }

    void run() {
        std::vector<int> ready;  // pidfds the last wait saw readable
        for (;;) {
            std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
            int wait_ms = -1;
            {
                std::lock_guard<std::mutex> lock(mu);
                for (auto it = engines.begin(); it != engines.end();) {
                    if (!reap(*it)) {
                        ++it;
                        continue;
                    }
                    LOG_INFO("ove trin pid %d ended after its stop and was reaped",
                             static_cast<int>(it->pid));
                    if (it->pidfd >= 0)
                        close(it->pidfd);
                    it = engines.erase(it);
                }
                if (engines.empty()) {
                    running = false;
                    return;
                }
                for (const Engine& e : engines) {
                    if (e.pidfd < 0) {
                        wait_ms = 1000;  // nothing wakes us for it: look each second
                    } else if (std::find(ready.begin(), ready.end(), e.pidfd) != ready.end()) {
                        // Reads as ended but cannot be reaped yet (a tracer
                        // has it): look again shortly instead of at once.
                        wait_ms = 100;
                    } else {
                        fds.push_back({e.pidfd, POLLIN, 0});
                    }
                }
            }
            ready.clear();
            if (poll(fds.data(), fds.size(), wait_ms) > 0) {
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents != 0)
                        ready.push_back(fds[i].fd);
                }
            }
            std::uint64_t count = 0;
            (void)!read(wake_fd, &count, sizeof(count));
        }
    }
};

namespace {

constexpr int kCheckIntervalMs = 5000;
constexpr int kLaunchWaitMs = 5000;       // a connection waits this long for the launch
constexpr int kEngineEndWaitMs = 2000;    // after SIGKILL
constexpr int kElevatedEndWaitMs = 5000;  // after the channel closed
// A restore launch: the engine's start-up restore runs before it announces
// itself (an elevated launch may first ask for the password).
constexpr int kRestoreWaitMs = 60000;

}  // namespace

OveTrinIo& OveTrinIo::instance() {
    static OveTrinIo* io = [] {
        auto* created = new OveTrinIo(util::exe_dir());
        created->set_choice_store(&UserDataStore::instance());
        created->set_usage_events(&ServiceUsageEvents::instance());
        return created;
    }();
    return *io;
}

OveTrinIo::OveTrinIo(std::string program_dir, Launch launch)
    : program_dir_(std::move(program_dir)),
      launch_(launch),
      ended_(std::make_shared<EndedEngines>()) {}

OveTrinIo::~OveTrinIo() {
    std::thread restore;
    {
        std::lock_guard<std::mutex> lock(mu_);
        restore.swap(restore_thread_);
    }
    if (restore.joinable())
        restore.join();
    stop_ove_trin();
    std::thread reaper;
    {
        std::lock_guard<std::mutex> lock(mu_);
        reaper.swap(reaper_thread_);
    }
    if (reaper.joinable()) {
        bool busy = false;
        {
            std::lock_guard<std::mutex> lock(ended_->mu);
            busy = ended_->running;
        }
        // A reaper with engines left reaps them when they end, without us.
        if (busy)
            reaper.detach();
        else
            reaper.join();
    }
}

std::shared_ptr<OveTrinIo::Session> OveTrinIo::current_session() const {
    std::lock_guard<std::mutex> lock(mu_);
    return session_;
}

void OveTrinIo::set_poster(MainWindowPoster* poster) {
    poster_.store(poster);
}

void OveTrinIo::set_usage_events(AccUsageEvents* events) {
    usage_events_.store(events);
}

void OveTrinIo::set_choice_store(AccChoiceStore* store) {
    choice_store_.store(store);
}

pid_t OveTrinIo::engine_pid() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!session_)
        return 0;
    std::lock_guard<std::mutex> launch_lock(session_->mu);
    return session_->pid;
}

bool OveTrinIo::post(std::uint32_t message, std::int64_t param,
                     std::unique_ptr<MessagePayload> payload) {
    MainWindowPoster* poster = poster_.load();
    if (!poster)
        return false;  // payload freed here
    return poster->post(message, param, std::move(payload));
}

int OveTrinIo::start_ove_trin() {
    std::lock_guard<std::mutex> launching(launch_mu_);
    // The new engine's own start-up restore puts back what a vanished one left.
    restore_pending_.store(false);
    return launch(false);
}

int OveTrinIo::launch(bool restore_only) {
    stop_ove_trin();

    const std::string program = engine_path();
    bool elevated = launch_ == Launch::kElevated;
    if (launch_ == Launch::kAutomatic) {
        bool admin = false;
        util::is_admin(&admin);
        elevated = !admin && !engine_file_has_capabilities(program);
    }
    const uid_t engine_uid = engine_socket_uid(elevated);

    auto session = std::make_shared<Session>();
    session->restore_only = restore_only;
    {
        std::lock_guard<std::mutex> lock(mu_);
        session_ = session;
    }
    // Runs on the listen thread for every connection. Another user's
    // connection is turned away at once, before anything waits, so a flood of
    // them never holds up the engine's; only the first connection that passes
    // is taken.
    const int rc = server_.start(
        [this, weak = std::weak_ptr<Session>(session)](const char* data, std::size_t length) {
            const std::shared_ptr<Session> from = weak.lock();
            if (from == nullptr) {
                LOG_INFO("frame of a replaced engine ignored");
                return;
            }
            on_session_msg(from.get(), data, length);
        },
        [session, engine_uid](const sockaddr_in& peer, const sockaddr_in& local) {
            plat::SocketIdentity id;
            if (!find_peer_socket(peer, local, &id) || id.uid != engine_uid)
                return false;
            pid_t pid = 0;
            bool was_elevated = false;
            if (!session->wait_launched(kLaunchWaitMs, &pid, &was_elevated))
                return false;
            if (session->accepted.load() || !is_engine_socket(pid, engine_uid, id))
                return false;
            session->accepted.store(true);
            return true;
        });
    if (rc != 0) {
        session->set_launched(0, false);
        LOG_ERROR("start ove trin io error!");
        return -1;
    }

    const std::string port_arg = util::ipc_port_argument(server_.listen_port());
    pid_t pid = 0;
    std::uint32_t err = plat::kErrorFileNotFound;
    if (access(program.c_str(), X_OK) == 0) {
        err = elevated ? util::run_as_admin(program, {port_arg}, 0, &pid)
                       : plat::spawn_process({program, port_arg}, &pid);
    } else if (const std::string problem = engine_access_problem(program); !problem.empty()) {
        // Installed for the group that may accelerate, and this user is not
        // in it: say so rather than fail without a word.
        LOG_ERROR("%s", problem.c_str());
        err = plat::kErrorAccessDenied;
    }
    if (err != 0 || pid <= 0) {
        session->set_launched(0, elevated);
        LOG_ERROR("start ove trin error!");
        plat::set_last_error(err != 0 ? err : plat::kErrorFileNotFound);
        return -1;
    }
    session->set_launched(pid, elevated);
    if (restore_only)
        return 0;  // restore_network watches this engine itself

    std::thread check;
    try {
        check = std::thread(&OveTrinIo::check_thread, this, session);
    } catch (const std::system_error& e) {
        LOG_ERROR("Create check_thread error, error()=%d", e.code().value());
        return -1;
    }
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old.swap(check_thread_handle_);
        check_thread_handle_ = std::move(check);
    }
    if (old.joinable())
        old.join();  // not expected: stop_ove_trin ended it
    LOG_INFO("ove trin start ok!");
    return 0;
}

int OveTrinIo::stop_ove_trin() {
    return stop_session(nullptr);
}

int OveTrinIo::stop_session(const Session* only) {
    std::shared_ptr<Session> session;
    std::thread check;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A late answer of an engine that was replaced meanwhile ends nothing.
        if (only != nullptr && session_.get() != only)
            return 0;
        session.swap(session_);
        check.swap(check_thread_handle_);
    }
    // The watch ends first, so a stop never reports the engine gone.
    if (session)
        session->wake();
    if (check.joinable()) {
        if (check.get_id() == std::this_thread::get_id())
            check.detach();
        else
            check.join();
    }
    // Closing the channel first ends an engine that we cannot kill (elevated).
    server_.close();

    if (session) {
        pid_t pid = 0;
        int pidfd = -1;
        bool elevated = false;
        {
            std::lock_guard<std::mutex> lock(session->mu);
            pid = session->pid;
            pidfd = session->pidfd;
            elevated = session->elevated;
        }
        // Signals go through the pidfd: another thread's sweep may already have
        // reaped this engine, and its pid may belong to someone else by now.
        auto end_it = [&] { return pidfd >= 0 ? plat::pidfd_signal(pidfd, SIGKILL) : -1; };
        if (pid > 0 && !session->reaped.load()) {
            if (!elevated)
                end_it();
            int ended =
                plat::wait_child(pid, elevated ? kElevatedEndWaitMs : kEngineEndWaitMs, nullptr);
            if (ended == 0 && elevated && end_it() == 0)
                ended = plat::wait_child(pid, kEngineEndWaitMs, nullptr);
            if (ended == 0) {
                // Killed (or, elevated, left to end with its channel) but not
                // ended yet: reaped the moment it ends.
                LOG_ERROR("ove trin pid %d did not end", static_cast<int>(pid));
                reap_when_ended(pid, pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
            }
        }
    }
    // Engines left from earlier runs: every process of our engine program.
    std::vector<EndingChild> still_ending;
    end_engine_processes(engine_path(), &still_ending);
    for (const EndingChild& child : still_ending)
        reap_when_ended(child.pid, child.pidfd);
    return 0;
}

void OveTrinIo::reap_when_ended(pid_t pid, int pidfd) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mu_);
        {
            std::lock_guard<std::mutex> engines_lock(ended_->mu);
            ended_->engines.push_back({pid, pidfd});
            if (ended_->running) {
                ended_->wake();
                return;
            }
            ended_->running = true;
        }
        finished.swap(reaper_thread_);  // ended: it found nothing left
        try {
            reaper_thread_ = std::thread([ended = ended_] { ended->run(); });
        } catch (const std::system_error& e) {
            // The engine stays listed; the next hand-over starts a reaper.
            std::lock_guard<std::mutex> engines_lock(ended_->mu);
            ended_->running = false;
            LOG_ERROR("Create reaper thread error, error()=%d", e.code().value());
        }
    }
    if (finished.joinable())
        finished.join();
}

void OveTrinIo::check_thread(std::shared_ptr<Session> session) {
    pid_t pid = 0;
    bool elevated = false;
    {
        std::lock_guard<std::mutex> lock(session->mu);
        pid = session->pid;
        elevated = session->elevated;
    }
    const int pidfd = plat::open_pidfd(pid);
    for (;;) {
        util::PollEntry entries[2] = {{session->wake_fd, util::kPollIn, 0},
                                      {pidfd, util::kPollIn, 0}};
        const int rc = util::poll_sockets(entries, pidfd >= 0 ? 2 : 1, kCheckIntervalMs);
        if (session->stop.load())
            break;
        bool gone;
        if (pidfd >= 0 && rc >= 0)
            gone = (entries[1].revents & util::kPollIn) != 0;
        else
            gone = !process_alive(pid);
        if (!gone)
            continue;
        if (plat::wait_child(pid, 0, nullptr) == 1)
            session->reaped.store(true);
        if (session->stop.load())
            break;
        if (elevated && !session->ok_received.load()) {
            // pkexec ended before the engine announced itself: the launch failed
            // (authentication refused, or the engine could not run).
            LOG_ERROR("start ove trin error!");
            post(WM_ACC_RESULT, -1);
        } else {
            // Gone while an acceleration ran: what it set up on the machine
            // is undone by a restore (restore_after_engine_gone).
            if (session->acc_started.load() && !session->acc_stopped.load())
                restore_pending_.store(true);
            post(WM_ENGINE_GONE, 0);
            LOG_ERROR("ove trin is not exist, check thread quit");
        }
        break;
    }
    if (pidfd >= 0)
        close(pidfd);
}

int OveTrinIo::restore_network() {
    std::lock_guard<std::mutex> launching(launch_mu_);
    restore_pending_.store(false);
    LOG_INFO("restore the network: ove trin runs its start-up restore");
    if (launch(true) != 0) {
        LOG_ERROR("restore the network: ove trin could not be started");
        return -1;
    }
    const std::shared_ptr<Session> session = current_session();
    bool announced = false;
    if (session) {
        const int pidfd = [&] {
            std::lock_guard<std::mutex> lock(session->mu);
            return session->pidfd;
        }();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestoreWaitMs);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(session->mu);
                session->cv.wait_for(lock, std::chrono::milliseconds(50),
                                     [&] { return session->ok_received.load(); });
            }
            announced = session->ok_received.load();
            if (announced || std::chrono::steady_clock::now() >= deadline)
                break;
            util::PollEntry gone{pidfd, util::kPollIn, 0};
            if (pidfd >= 0 && util::poll_sockets(&gone, 1, 0) > 0 &&
                (gone.revents & util::kPollIn) != 0) {
                announced = session->ok_received.load();
                break;  // ended before it announced itself
            }
        }
    }
    stop_ove_trin();
    if (!announced) {
        LOG_ERROR("restore the network: ove trin did not announce itself");
        return -1;
    }
    LOG_INFO("restore the network: done");
    return 0;
}

bool OveTrinIo::restore_after_engine_gone() {
    if (!restore_pending_.exchange(false))
        return false;
    std::thread done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (restore_running_.load())
            return true;  // the restore in progress launches a fresh engine
        done.swap(restore_thread_);
        restore_running_.store(true);
    }
    if (done.joinable())
        done.join();  // the earlier restore has ended (not running)
    try {
        std::thread worker([this] {
            restore_network();
            restore_running_.store(false);
        });
        std::lock_guard<std::mutex> lock(mu_);
        restore_thread_ = std::move(worker);
    } catch (const std::system_error& e) {
        restore_running_.store(false);
        LOG_ERROR("Create restore thread error, error()=%d", e.code().value());
        return false;
    }
    return true;
}

bool OveTrinIo::state_left_behind(const std::string& state_dir) {
    DIR* dir = opendir(state_dir.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            continue;
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

int OveTrinIo::restore_if_unclean() {
    const std::string state_dir = plat::app_data_dir() + "/state";
    if (!state_left_behind(state_dir))
        return 0;
    LOG_INFO("the engine's state folder %s says a run did not end cleanly", state_dir.c_str());
    return restore_network();
}

int OveTrinIo::send_json(const std::string& text) {
    return server_.send_msg(text.data(), text.size());
}

int OveTrinIo::start_acc(std::int32_t select_mode, const model::GameInfo& game,
                         const std::vector<model::ProcessGroup>& global_process,
                         const std::string& game_area, const model::ServerInfo& select_acc_server,
                         const model::ServerInfo& select_down_load_server,
                         const model::ServerFileInfo& server_file_info) {
    if (AccUsageEvents* events = usage_events_.load())
        events->client_count_event("acc_game", game.name + game_area, 0);
    if (AccChoiceStore* store = choice_store_.load()) {
        store->set_area_game_selected(game.game_id, game_area);
        if (!select_acc_server.name.empty()) {
            if (const model::AreaGameInfo* area = game.find_area(game_area))
                store->add_node_record(area->area_game_id, select_acc_server);
        }
    }

    std::string text;
    try {
        util::Json msg = util::Json::object();
        msg["ove_trin_msg_type"] = "start_acc";
        msg["select_mode"] = select_mode;
        model::to_json(msg["game_info"], game);
        util::Json& groups = msg["global_process"] = util::Json::array();
        for (const auto& group : global_process) {
            util::Json g;
            model::to_json(g, group);
            groups.push_back(std::move(g));
        }
        msg["game_area"] = game_area;
        model::to_json(msg["select_acc_server"], select_acc_server);
        model::to_json(msg["select_down_load_server"], select_down_load_server);
        model::to_json(msg["server_file_info"], server_file_info);
        text = msg.dump();
    } catch (const std::exception& e) {
        LOG_ERROR("start_acc msg error: %s", util::log_text(e.what()).c_str());
        return -1;
    }
    const std::shared_ptr<Session> session = current_session();
    if (!session || session->restore_only)
        return -1;  // no engine of an acceleration
    session->select_mode.store(select_mode);
    session->log_offset.store(engine_log_size());
    session->acc_started.store(true);
    return send_json(text);
}

namespace {

constexpr std::int64_t kEngineLogReadLimit = 256 * 1024;

}  // namespace

std::int64_t OveTrinIo::engine_log_size() {
    const std::string path = engine_log_file();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;  // the start's lines are the whole file once it is made
    return static_cast<std::int64_t>(st.st_size);
}

std::string OveTrinIo::engine_log_since(std::int64_t offset) {
    const std::string path = engine_log_file();
    if (path.empty() || offset < 0)
        return {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A log that rolled over meanwhile starts again at 0.
        std::int64_t from = st.st_size < offset ? 0 : offset;
        from = std::max(from, static_cast<std::int64_t>(st.st_size) - kEngineLogReadLimit);
        text.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t n = pread(fd, text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    return text;
}

AccFailure OveTrinIo::acc_failure() const {
    const std::shared_ptr<Session> session = current_session();
    if (!session || !session->ok_received.load())
        return launch_failure(engine_path());
    bool elevated = false;
    {
        std::lock_guard<std::mutex> lock(session->mu);
        elevated = session->elevated;
    }
    // The engine answered the start with a failure: what its log says of
    // this start decides. The adapter modes (all but the provider mode's)
    // need the TUN device, which the engine's capabilities do not open where
    // the device is not open to its user; an elevated engine's log is
    // root's, and root opens the device.
    constexpr std::int32_t kProviderMode = 4;
    const bool device_usable = elevated || geteuid() == 0 ||
                               (session->select_mode.load() & kProviderMode) != 0 ||
                               adapter_device_usable();
    AccFailure f;
    f.cause = engine_start_failure(engine_log_since(session->log_offset.load()), device_usable);
    return f;
}

int OveTrinIo::stop_acc() {
    if (AccUsageEvents* events = usage_events_.load())
        events->client_count_event("stop_acc_game", "", 0);
    const std::shared_ptr<Session> session = current_session();
    if (!session || session->restore_only)
        return -1;  // a restore's engine is ended by the restore
    return send_json(R"({"ove_trin_msg_type":"stop_acc"})");
}

void OveTrinIo::on_msg(const char* data, std::size_t length) {
    std::shared_ptr<Session> current;
    {
        std::lock_guard<std::mutex> lock(mu_);
        current = session_;
    }
    on_session_msg(current.get(), data, length);
}

void OveTrinIo::on_session_msg(const Session* from, const char* data, std::size_t length) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (session_.get() != from) {
            LOG_INFO("frame of a replaced engine ignored");
            return;
        }
    }
    bool stop = false;
    try {
        const util::Json msg = util::parse_frame_text(std::string_view(data, length));
        if (!msg.is_object())
            throw std::invalid_argument("not an object");
        std::string type;
        if (auto it = msg.find("ove_trin_msg_type"); it != msg.end()) {
            if (!it->is_string())
                throw std::invalid_argument("ove_trin_msg_type is not text");
            type = it->get<std::string>();
        }
        if (type == "acc_result") {
            post(WM_ACC_RESULT,
                 static_cast<std::int32_t>(read_frame_integer(msg, "acc_result", -1)));
        } else if (type == "ove_trin_ok") {
            const std::shared_ptr<Session> session = current_session();
            if (session)
                session->set_ok_received();
            // A restore's engine is no acceleration: the window never hears of it.
            if (!session || !session->restore_only)
                post(WM_ENGINE_READY, 0);
        } else if (type == "acc_ping_info") {
            auto info = std::make_unique<AccPingInfo>();
            read_acc_ping_info(msg, info.get());
            post(WM_ACC_PING_INFO, 0, std::move(info));
        } else if (type == "stop_acc_result") {
            if (const std::shared_ptr<Session> session = current_session())
                session->acc_stopped.store(true);
            stop = true;
        }
    } catch (const std::exception&) {
        LOG_ERROR("msg is not json");
    }
    if (stop)
        stop_session(from);  // on this work thread: the channel closes and the thread ends
}

}  // namespace core
