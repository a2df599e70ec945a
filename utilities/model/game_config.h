// The game catalogue ("game.qb"): regions, common settings, games, global
// process groups and tips; and the order of games by popularity.
// Namespace `model`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/util/json.h"

namespace model {

// One region of the catalogue.
struct AreaInfo {
    std::string area_name;
    std::int32_t area_type = 0;
    bool operator==(const AreaInfo&) const = default;
};

struct CommonSetting {
    std::string route_file_url;
    std::string game_image_url;  // base address of the game images
    std::string game_introduce_url;
    bool wintun_enable = true;  // false: the Wintun mode (16) is taken from every area
    bool operator==(const CommonSetting&) const = default;
};

// The root object of "game.qb".
struct GameConfig {
    std::vector<AreaInfo> game_area;
    CommonSetting common_setting;
    std::vector<GameInfo> mobile_game_info;
    std::vector<std::string> game_type_list;
    std::vector<std::string> library_show_list;
    std::vector<ProcessGroup> global_process;
    std::vector<TipInfo> global_acc_tip;
    bool operator==(const GameConfig&) const = default;
};

void from_json(const util::Json& j, AreaInfo& rec);
void from_json(const util::Json& j, CommonSetting& rec);
// Fills an existing record (keys missing from the document leave most fields
// as they are).
void from_json(const util::Json& j, GameConfig& rec);

// Orders games by hot, highest first; games of equal hot keep their order.
void sort_games_by_hot(std::vector<GameInfo*>& games);
void sort_games_by_hot(std::vector<const GameInfo*>& games);

}  // namespace model
