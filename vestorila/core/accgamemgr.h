// Which game is being accelerated, in which area, through which relay server
// and mode, how far the start has come; and the registry of the game cards on
// screen, kept in step with it. Used on the interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "utilities/model/game_info.h"
#include "utilities/model/server_file.h"

namespace core {

// What the acceleration state asks of a game card (the game card control
// implements it).
class GameCard {
public:
    virtual ~GameCard() = default;
    virtual void show_acc_progress() = 0;  // the start is in progress
    virtual void show_acc_done() = 0;      // the game is accelerated
    virtual void hide_acc_state() = 0;     // no accelerating display
};

class AccGameMgr {
public:
    static AccGameMgr& instance();

    AccGameMgr() = default;

    // The start-up sequence's reset: no current game, idle, mode 0, no server.
    void init();

    // Registers a card showing game_id; a card of the current game takes the
    // display of the current state at once.
    void add_game_card(std::int32_t game_id, GameCard* card);
    void remove_game_card(std::int32_t game_id, GameCard* card);
    std::set<GameCard*> get_game_cards(std::int32_t game_id);

    // Makes game current (state starting) and chooses the background.
    void set_acc_game(const model::GameInfo& game, const model::ServerInfo* server,
                      std::optional<std::int32_t> mode, const std::string& area);
    // State accelerating, since now.
    void set_acc_running();
    // Back to idle with no current game.
    void reset_acc_game();
    // The current game's area named acc_game_area (the first such), or nullptr.
    const model::AreaGameInfo* get_acc_area_game() const;

    // The folder of the downloaded acceleration backgrounds; by default the
    // configuration's image folder joined with "acc_bk".
    void set_bk_image_folder(std::string folder) { bk_image_folder_ = std::move(folder); }
    std::string bk_image_folder() const;

    // Read directly on the interface thread.
    const model::GameInfo* acc_game_info = nullptr;
    std::int32_t acc_game_id = 0;
    std::string acc_game_area;
    std::string acc_bk_image;
    model::ServerInfo acc_server;
    std::int32_t select_mode = 0;
    std::int32_t acc_state = 0;  // 0 idle, 1 starting, 2 accelerating
    std::int64_t acc_start_time = 0;

private:
    std::mutex mu_;  // guards the registry
    std::map<std::int32_t, std::set<GameCard*>> cards_;
    std::string bk_image_folder_;
};

// "%d_acc_bk.jpeg" of the game id.
std::string acc_bk_img_name(std::int32_t game_id);

// count items of names chosen at random: a Fisher-Yates shuffle by an MT19937
// seeded once from the system's random source, cut to count, the chosen ones
// in their original order.
std::vector<std::string> pick_random_items(const std::vector<std::string>& names,
                                           std::size_t count);

}  // namespace core
