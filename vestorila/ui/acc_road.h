// The road from a request to accelerate a game to a running acceleration and
// back, as the main window drives it: choosing the area, ending the game's
// running processes, starting the engine and answering its three notices.
// Everything runs on the interface thread; the windows, the engine and the
// process table are reached through AccRoadServices, so the road runs without
// a display in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utilities/model/game_config.h"
#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/server_file.h"
#include "vestorila/core/engine_launch.h"

namespace core {
class AccGameMgr;
class UserDataStore;
}  // namespace core

// The engine as the road drives it (the engine controller implements it).
class AccEngine {
public:
    virtual ~AccEngine() = default;
    virtual int start_ove_trin() = 0;
    virtual int start_acc(std::int32_t select_mode, const model::GameInfo& game,
                          const std::vector<model::ProcessGroup>& global_process,
                          const std::string& game_area, const model::ServerInfo& server,
                          const model::ServerInfo& down_load_server,
                          const model::ServerFileInfo& server_file) = 0;
    virtual int stop_acc() = 0;
    // After the engine vanished: has what it left behind (routes, rules,
    // resolver file, IPv6) put back when an acceleration was running; the
    // controller knows whether one was. Returns at once.
    virtual bool restore_after_engine_gone() = 0;
    // Why the acceleration just reported failed, where the controller can
    // tell (the failure tip says it); kOther by default.
    virtual core::AccFailure acc_failure() { return {}; }
};

// The running processes of a game, found by image name and held until they
// are ended or let go.
class GameProcessFinder {
public:
    virtual ~GameProcessFinder() = default;
    // Looks for a running process of that image name; true when one was found
    // (it is held).
    virtual bool find(const std::string& image_name) = 0;
    // Ends the held processes (two passes, 50 ms apart) and lets them go.
    virtual void end_found() = 0;
    // Lets the held processes go without ending them.
    virtual void release() = 0;
};

// The real finder: /proc and pidfds; a process that may not be ended is
// skipped and logged.
class ProcGameProcessFinder : public GameProcessFinder {
public:
    ProcGameProcessFinder();
    ~ProcGameProcessFinder() override;
    bool find(const std::string& image_name) override;
    void end_found() override;
    void release() override;

private:
    struct Held;
    std::vector<Held>* held_;
};

struct AccRoadServices {
    core::AccGameMgr* acc = nullptr;
    core::UserDataStore* store = nullptr;
    AccEngine* engine = nullptr;
    GameProcessFinder* processes = nullptr;
    std::function<const model::GameConfig&()> catalogue;
    std::function<const model::ServerFileInfo&()> server_file;
    std::function<bool()> signed_in;
    std::function<void()> need_login;  // posts WM_NEED_LOGIN
    // A modal tip over the main window: 1 confirm, 2 cancel, 5 closed. With
    // option non-null the check box is shown and its state written back.
    std::function<int(const std::u16string& text, const std::string& ok, const std::string& cancel,
                      bool show_cancel, bool* option)>
        tip;
    std::function<void(const model::GameInfo& game, bool start)> add_game_card;
    std::function<void()> show_home;  // switch_page(0, true)
    // The node choice window on a tab, modal; returns when it closed.
    std::function<void(const model::GameInfo& game, int tab)> choose_node;
    std::function<void(std::int64_t result)> post_acc_result;  // posts WM_ACC_RESULT
    std::function<void()> show_acc_page;
    std::function<void()> show_main_pages;
};

// The first group of the list whose name equals name exactly; empty when none.
model::ProcessGroup find_process_group(const std::vector<model::ProcessGroup>& groups,
                                       const std::string& name);

// The area a start uses: the argument, else the game's only area, else the
// remembered one when the catalogue still has it; "" for none.
std::string choose_acc_area(const model::GameInfo& game, const std::string& area_arg,
                            const std::string& remembered);

// The image names to look for: the area's own processes, then those of the
// global groups it uses, then those of the game's common groups it uses, in
// that order, "svchost.exe" (any case) left out.
std::vector<std::string> game_process_names(const model::GameInfo& game,
                                            const model::AreaGameInfo& area,
                                            const std::vector<model::ProcessGroup>& global);

class AccRoad {
public:
    explicit AccRoad(AccRoadServices s) : s_(std::move(s)) {}

    void start_acc_game(const model::GameInfo& game, bool start,
                        std::optional<model::ServerInfo> node, std::int32_t select_mode,
                        const std::string& area);
    void stop_acc_game();
    void on_engine_ready();
    void on_acc_result(std::int64_t result);
    void on_engine_gone();

private:
    void close_game_processes();

    AccRoadServices s_;
    // An engine of a game switched away from may still run: stopped when the
    // new start is abandoned.
    bool old_engine_running_ = false;
};
