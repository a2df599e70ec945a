#include "utilities/model/game_config.h"

#include <algorithm>

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

namespace {

// The Wintun capture mode in an area's allowed-mode mask.
constexpr std::uint32_t kWintunMode = 16;

template <typename Ptr>
void sort_by_hot(std::vector<Ptr>& games) {
    std::stable_sort(games.begin(), games.end(),
                     [](const GameInfo* a, const GameInfo* b) { return a->hot > b->hot; });
}

}  // namespace

void from_json(const Json& j, AreaInfo& rec) {
    jr::read_text(j, "area_name", rec.area_name, {});
    jr::read_int<std::int32_t>(j, "area_type", rec.area_type, 0);
}

void from_json(const Json& j, CommonSetting& rec) {
    jr::read_text(j, "route_file_url", rec.route_file_url, {});
    jr::read_text(j, "game_image_url", rec.game_image_url, {});
    jr::read_text(j, "game_introduce_url", rec.game_introduce_url, {});
    jr::read_bool_keep(j, "wintun_enable", rec.wintun_enable);
}

void from_json(const Json& j, GameConfig& rec) {
    jr::require_object(j);
    jr::read_list_keep(j, "game_area", rec.game_area,
                       [](const Json& e, AreaInfo& r) { from_json(e, r); });
    if (const Json* v = jr::find(j, "common_setting")) {
        CommonSetting setting;
        from_json(*v, setting);
        rec.common_setting = std::move(setting);
    }
    jr::read_list_keep(j, "mobile_game_info", rec.mobile_game_info,
                       [](const Json& e, GameInfo& r) { from_json(e, r); });
    if (!rec.common_setting.wintun_enable) {
        // The service has switched Wintun off: no area offers it any more.
        for (GameInfo& game : rec.mobile_game_info) {
            for (AreaGameInfo& area : game.area_game_info)
                area.acc_mode &= ~kWintunMode;
        }
    }
    jr::read_text_list(j, "game_type_list", rec.game_type_list);
    jr::read_text_list(j, "library_show_list", rec.library_show_list);
    jr::read_list_keep(j, "global_process", rec.global_process,
                       [](const Json& e, ProcessGroup& r) { from_json(e, r); });
    jr::read_list_keep(j, "global_acc_tip", rec.global_acc_tip,
                       [](const Json& e, TipInfo& r) { from_json(e, r); });
}

void sort_games_by_hot(std::vector<GameInfo*>& games) {
    sort_by_hot(games);
}

void sort_games_by_hot(std::vector<const GameInfo*>& games) {
    sort_by_hot(games);
}

}  // namespace model
