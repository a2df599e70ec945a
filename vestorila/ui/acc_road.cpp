/*
 * Drives a game's acceleration from the request to a running state and back, keeping all state in
 * the injected AccRoadServices plus one flag. start_acc_game checks sign-in and may replace a
 * running acceleration. It then picks the area, ends the game's running processes when the stored
 * choice or the user says so, records the game in AccGameMgr and starts the engine. The engine
 * answers through on_engine_ready, on_acc_result and on_engine_gone. stop_acc_game and each
 * failure path reset the manager and stop the engine.
 */
#include "vestorila/ui/acc_road.h"

#include <mutex>

#include "platform/game_process.h"
#include "uikit/ui_types.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_text.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/userdatastore.h"

// Wraps a found process so the header can keep the vector's element type opaque behind held_.
struct ProcGameProcessFinder::Held {
    plat::FoundProcess process;
};

ProcGameProcessFinder::ProcGameProcessFinder() : held_(new std::vector<Held>) {}

ProcGameProcessFinder::~ProcGameProcessFinder() {
    delete held_;
}

// Each successful call holds one more process. A name whose lookup is not valid adds nothing and
// logs nothing.
bool ProcGameProcessFinder::find(const std::string& image_name) {
    plat::FoundProcess p = plat::find_process(image_name);
    if (!p.valid())
        return false;
    LOG_INFO("game process running: %s (%d)", image_name.c_str(), static_cast<int>(p.pid()));
    held_->push_back({std::move(p)});
    return true;
}

// Moves every held process into a plain list and empties held_ before ending them, so a second
// call has nothing left to end. Processes that plat::end_processes reports as skipped are only
// logged, with not-allowed told apart from other failures; the 50 is handed to it as is.
void ProcGameProcessFinder::end_found() {
    std::vector<plat::FoundProcess> list;
    for (Held& h : *held_)
        list.push_back(std::move(h.process));
    held_->clear();
    for (const plat::SkippedProcess& s : plat::end_processes(list, 50))
        LOG_ERROR("game process %d not ended: %s", static_cast<int>(s.pid),
                  s.result == plat::EndResult::kNotAllowed ? "not allowed" : "failed");
}

void ProcGameProcessFinder::release() {
    held_->clear();
}

// Returns a copy. An unknown name yields a default group whose empty process list adds nothing for
// callers such as game_process_names.
model::ProcessGroup find_process_group(const std::vector<model::ProcessGroup>& groups,
                                       const std::string& name) {
    for (const model::ProcessGroup& g : groups)
        if (g.name == name)
            return g;
    return {};
}

// Example: with no argument and a game holding exactly one area, that area wins even over a
// different remembered one.
std::string choose_acc_area(const model::GameInfo& game, const std::string& area_arg,
                            const std::string& remembered) {
    if (!area_arg.empty())
        return area_arg;
    if (game.area_game_info.size() == 1)
        return game.area_game_info.front().game_area;
    // A remembered area the catalogue no longer holds counts as none, so the
    // user chooses again.
    if (!remembered.empty() && game.find_area(remembered) != nullptr)
        return remembered;
    return {};
}

// Duplicates across groups are kept, so an image listed in two groups is looked up twice.
std::vector<std::string> game_process_names(const model::GameInfo& game,
                                            const model::AreaGameInfo& area,
                                            const std::vector<model::ProcessGroup>& global) {
    std::vector<model::ProcessAccInfo> list = area.process_info;
    for (const std::string& name : area.global_process_used) {
        const model::ProcessGroup g = find_process_group(global, name);
        list.insert(list.end(), g.process_info.begin(), g.process_info.end());
    }
    for (const std::string& name : area.game_common_process_used) {
        const model::ProcessGroup g = find_process_group(game.game_common_process, name);
        list.insert(list.end(), g.process_info.begin(), g.process_info.end());
    }
    std::vector<std::string> names;
    for (const model::ProcessAccInfo& p : list)
        if (!util::iequals(p.str_process_name, "svchost.exe"))
            names.push_back(p.str_process_name);
    return names;
}

void AccRoad::start_acc_game(const model::GameInfo& game, bool start,
                             std::optional<model::ServerInfo> node, std::int32_t select_mode,
                             const std::string& area_arg) {
    // A missing signed_in callback counts as signed out.
    if (!s_.signed_in || !s_.signed_in()) {
        if (s_.need_login)
            s_.need_login();
        return;
    }
    core::AccGameMgr& acc = *s_.acc;
    if (start && acc.acc_game_id != 0) {
        // Only the confirming answer switches: cancel and the close button
        // leave the running acceleration alone.
        if (s_.tip(u"正在加速中，是否切换？", "确定", "取消", true, nullptr) != 1)
            return;
        // The old acceleration is reset before the new one is set up, and the flag below remembers
        // that its engine may still run.
        acc.reset_acc_game();
        old_engine_running_ = true;
    }

    // The card and home page are updated even for a request that does not start, which ends right
    // after.
    if (s_.add_game_card)
        s_.add_game_card(game, start);
    if (s_.show_home)
        s_.show_home();
    if (!start)
        return;

    // The remembered area is read from the store only when choose_acc_area could use it: no
    // argument and not exactly one area.
    std::string remembered;
    if (area_arg.empty() && game.area_game_info.size() != 1)
        remembered = s_.store->get_area_game_selected(game.game_id);
    const std::string area_name = choose_acc_area(game, area_arg, remembered);
    const model::AreaGameInfo* area = area_name.empty() ? nullptr : game.find_area(area_name);
    // No usable area: the node window opens on tab 0 so the user can pick one, and this start ends
    // here.
    if (area == nullptr) {
        if (!area_name.empty())
            LOG_ERROR("area not in the catalogue: %s", area_name.c_str());
        if (s_.choose_node)
            s_.choose_node(game, 0);
        // The window closed without a start: the engine of the game switched
        // away from must not keep capturing while everything shows idle.
        if (acc.acc_game_id == 0 && old_engine_running_) {
            old_engine_running_ = false;
            s_.engine->stop_acc();
        }
        return;
    }

    const std::vector<std::string> names =
        game_process_names(game, *area, s_.catalogue().global_process);
    bool found = false;
    // find is placed before || so it runs for every name, and every running image is held, not
    // just the first one found.
    for (const std::string& name : names)
        found = s_.processes->find(name) || found;
    if (found) {
        // A choice of 0 asks each time, 1 ends the processes without asking, and any other value
        // leaves them running. A ticked box stores the answer as 1 or 2, so later starts skip the
        // tip.
        std::int32_t choice;
        {
            std::lock_guard<std::recursive_mutex> lock(s_.store->lock());
            choice = s_.store->get_acc_show_close_process_tip();
        }
        if (choice == 0) {
            bool ticked = false;
            const int r = s_.tip(u"检查到游戏进程已开启，为了更好的加速效果，将帮您把游戏进程关闭!",
                                 "确定", "不关闭", true, &ticked);
            if (ticked) {
                std::lock_guard<std::recursive_mutex> lock(s_.store->lock());
                s_.store->set_acc_show_close_process_tip(r == 1 ? 1 : 2);
            }
            if (r == 1)
                s_.processes->end_found();
        } else if (choice == 1) {
            s_.processes->end_found();
        }
        // Lets go of whatever end_found did not take, as when the user declined or the stored
        // choice keeps the processes.
        s_.processes->release();
    }

    // Records the game, the node (null when none), the mode and the area that on_engine_ready
    // later hands to the engine.
    acc.set_acc_game(game, node ? &*node : nullptr, select_mode, area_name);
    // The new engine start ends the old engine.
    old_engine_running_ = false;
    // A failed engine start is posted as result -1, so on_acc_result handles it the same way as a
    // failure the engine reports.
    if (s_.engine->start_ove_trin() != 0 && s_.post_acc_result)
        s_.post_acc_result(-1);
}

void AccRoad::on_engine_ready() {
    core::AccGameMgr& acc = *s_.acc;
    // A ready notice with no recorded game stops the engine instead of leaving it running without
    // a target.
    if (acc.acc_game_id == 0 || acc.acc_game_info == nullptr) {
        LOG_ERROR("engine ready without a game to accelerate");
        s_.engine->stop_acc();
        return;
    }
    // Hands the engine everything set_acc_game recorded. The download server argument is always a
    // default ServerInfo.
    s_.engine->start_acc(acc.select_mode, *acc.acc_game_info, s_.catalogue().global_process,
                         acc.acc_game_area, acc.acc_server, model::ServerInfo(), s_.server_file());
}

void AccRoad::on_acc_result(std::int64_t result) {
    core::AccGameMgr& acc = *s_.acc;
    if (acc.acc_state != 1) {
        // A result for a start that was stopped or replaced meanwhile.
        LOG_INFO("acc result %lld while not starting, ignored", static_cast<long long>(result));
        return;
    }
    // 0 is success: the manager is marked running and the acceleration page is shown.
    if (result == 0) {
        acc.set_acc_running();
        if (s_.show_acc_page)
            s_.show_acc_page();
        return;
    }
    // A cause the user can act on is said; retrying helps with the rest.
    const std::string why = core::acc_failure_text(s_.engine->acc_failure());
    s_.tip(why.empty() ? std::u16string(u"加速失败，请重新尝试") : uikit::ui_text16(why), "确定",
           "", false, nullptr);
    acc.reset_acc_game();
    s_.engine->stop_acc();
}

void AccRoad::on_engine_gone() {
    // A vanished engine left its changes behind: the controller puts them
    // back without waiting for the next acceleration.
    s_.engine->restore_after_engine_gone();
    // With no game recorded there is nothing to tear down beyond the restore.
    if (s_.acc->acc_game_id == 0)
        return;
    LOG_ERROR("ove trin quit while acc is work!");
    stop_acc_game();
}

// Resets the manager, clears the switched-away flag and stops the engine even when none runs, then
// returns to the main pages.
void AccRoad::stop_acc_game() {
    s_.acc->reset_acc_game();
    old_engine_running_ = false;
    s_.engine->stop_acc();
    if (s_.show_main_pages)
        s_.show_main_pages();
}
