// The engine controller: starts the acceleration engine `ove_trin` for each
// acceleration, talks to it over the local channel and reports what it says
// to the main window by posted messages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/server_file.h"
#include "utilities/util/util_ipc_server.h"
#include "vestorila/core/acc_hooks.h"
#include "vestorila/core/engine_launch.h"
#include "vestorila/core/message_post.h"

namespace core {

class OveTrinIo {
public:
    // How the engine is started.
    enum class Launch {
        kAutomatic,  // directly when the engine file has its capabilities or we are
                     // root, else elevated through pkexec
        kDirect,
        kElevated,  // through util::run_as_admin (pkexec unless we are root)
    };

    // The process-wide controller, engine taken from the program folder.
    static OveTrinIo& instance();

    // A controller for the engine file "ove_trin" in program_dir (ending in "/").
    explicit OveTrinIo(std::string program_dir, Launch launch = Launch::kAutomatic);
    // Stops the engine and the channel.
    ~OveTrinIo();
    OveTrinIo(const OveTrinIo&) = delete;
    OveTrinIo& operator=(const OveTrinIo&) = delete;

    // Set by their owners (the main window, the service client, the settings
    // store); any may be null. Posts without a poster fail and free the payload.
    void set_poster(MainWindowPoster* poster);
    void set_usage_events(AccUsageEvents* events);
    void set_choice_store(AccChoiceStore* store);

    // Ends any engine, opens the channel, launches the engine with the port as
    // its only argument and starts the watch. 0, or -1 (logged; last error 5
    // when this user may not run the engine file, with a line that says why,
    // see engine_access_problem).
    int start_ove_trin();

    // Ends the watch, closes the channel (so an engine that outlives the kill
    // still sees it close), ends the launched engine and every leftover
    // process of our engine program, and reaps the launched one: at once when
    // it ends within the stop's wait, else by the reaper thread the moment it
    // ends. Always 0. May run on the interface thread or the channel's work
    // thread.
    int stop_ove_trin();

    // Puts the machine's network back after an engine that did not end
    // cleanly: launches the engine once without a start (its start-up
    // restore switches IPv6 back on, writes the resolver file back and
    // removes the policy rules and every route of ours), waits until it has
    // announced itself (the restore is done by then) and ends it. Waits for
    // a start or restore in progress first; safe to run at any time and as
    // often as asked. 0, or -1 when the engine could not be launched or did
    // not announce itself (logged).
    int restore_network();

    // For the main window's handler of WM_ENGINE_GONE: when the engine that
    // vanished had an acceleration running (a "start_acc" sent and no
    // "stop_acc_result" received), runs restore_network on a thread of the
    // controller and returns true at once; false when nothing is to restore.
    bool restore_after_engine_gone();

    // For the client's start: when the engine's state folder says a previous
    // run did not end cleanly (the client was killed too), restore_network on
    // the calling thread. 0 when nothing was left or the restore ran, -1 when
    // it failed.
    int restore_if_unclean();

    // True when the engine's state folder `state_dir` holds anything an
    // engine left to undo: any file but an unfinished "*.tmp".
    static bool state_left_behind(const std::string& state_dir);

    // Records the start, then sends the "start_acc" frame. 0 when it was
    // written whole, -1 otherwise.
    int start_acc(std::int32_t select_mode, const model::GameInfo& game,
                  const std::vector<model::ProcessGroup>& global_process,
                  const std::string& game_area, const model::ServerInfo& select_acc_server,
                  const model::ServerInfo& select_down_load_server,
                  const model::ServerFileInfo& server_file_info);

    // Records the stop, then sends the "stop_acc" frame. 0 or -1 as above.
    int stop_acc();

    // Why the current acceleration failed, as far as the client can tell
    // (see launch_failure): where the engine never announced itself, why its
    // launch failed; where it announced itself and answered the start with a
    // failure, what the lines its log gained since the "start_acc" say
    // (engine_start_failure): the adapter device only where the adapter
    // could not be made and this user cannot use the device (never for the
    // provider mode's start). kOther otherwise.
    AccFailure acc_failure() const;

    // The size of this user's engine log now (0 when there is none yet),
    // and its text from offset on (at most its last 256 KiB; from its start
    // where it is shorter than offset, having rolled over; empty where it
    // cannot be read).
    static std::int64_t engine_log_size();
    static std::string engine_log_since(std::int64_t offset);

    // The frame handler of the current engine, on the channel's work thread.
    void on_msg(const char* data, std::size_t length);

    // The engine launched last (0 when none) and the channel's port in
    // network byte order (0 when closed).
    pid_t engine_pid() const;
    std::uint16_t listen_port() const { return server_.listen_port(); }
    std::string engine_path() const { return program_dir_ + "ove_trin"; }

    struct Session;       // one launched engine
    struct EndedEngines;  // engines a stop ended but could not wait for

private:
    int launch(bool restore_only);
    // Frames of the engine of session from: ignored once that engine was
    // replaced or stopped, so its late "stop_acc_result" ends no newer one.
    void on_session_msg(const Session* from, const char* data, std::size_t length);
    // Stops the engine; with only set, only while that session is current.
    int stop_session(const Session* only);
    void check_thread(std::shared_ptr<Session> session);
    // Hands an engine that did not end within a stop's wait (pidfd owned,
    // may be -1) to the reaper thread, which reaps it when it ends.
    void reap_when_ended(pid_t pid, int pidfd);
    std::shared_ptr<Session> current_session() const;
    bool post(std::uint32_t message, std::int64_t param,
              std::unique_ptr<MessagePayload> payload = nullptr);
    int send_json(const std::string& text);

    const std::string program_dir_;
    const Launch launch_;
    util::util_ipc_server server_;

    mutable std::mutex mu_;  // guards the fields below (never held while waiting)
    std::shared_ptr<Session> session_;
    std::thread check_thread_handle_;
    std::thread restore_thread_;  // the restore after an engine that vanished
    std::thread reaper_thread_;   // runs while ended_ holds engines
    const std::shared_ptr<EndedEngines> ended_;

    std::mutex launch_mu_;  // one launch or restore at a time (never taken under mu_)
    std::atomic<bool> restore_pending_{false};  // an accelerating engine vanished
    std::atomic<bool> restore_running_{false};
    std::atomic<MainWindowPoster*> poster_{nullptr};
    std::atomic<AccUsageEvents*> usage_events_{nullptr};
    std::atomic<AccChoiceStore*> choice_store_{nullptr};
};

}  // namespace core
