#include "vestorila/core/accgamemgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "utilities/util/util_path.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/configfilemgr.h"

namespace core {
namespace {

constexpr int kSkinBackgrounds = 9;

bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string acc_bk_img_name(std::int32_t game_id) {
    char name[100];
    std::snprintf(name, sizeof(name), "%d_acc_bk.jpeg", game_id);
    return name;
}

std::vector<std::string> pick_random_items(const std::vector<std::string>& names,
                                           std::size_t count) {
    std::vector<std::pair<std::size_t, std::string>> items;
    for (std::size_t i = 0; i < names.size(); ++i)
        items.emplace_back(i, names[i]);
    std::random_device source;
    std::mt19937 rng(source());
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(items[i], items[pick(rng)]);
    }
    if (items.size() > count)
        items.resize(count);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& item : items)
        out.push_back(std::move(item.second));
    return out;
}

AccGameMgr& AccGameMgr::instance() {
    static AccGameMgr* mgr = new AccGameMgr();
    return *mgr;
}

void AccGameMgr::init() {
    acc_game_id = 0;
    acc_state = 0;
    select_mode = 0;
    acc_server = model::ServerInfo();
    acc_game_info = nullptr;
    acc_game_area.clear();
    acc_bk_image.clear();
    acc_start_time = 0;
}

std::string AccGameMgr::bk_image_folder() const {
    if (!bk_image_folder_.empty())
        return bk_image_folder_;
    return util::path_join(ConfigFileMgr::instance().img_path, "acc_bk");
}

void AccGameMgr::add_game_card(std::int32_t game_id, GameCard* card) {
    if (card == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cards_[game_id].insert(card);
    }
    if (game_id != acc_game_id)
        return;
    if (acc_state == 1)
        card->show_acc_progress();
    else if (acc_state == 2)
        card->show_acc_done();
}

void AccGameMgr::remove_game_card(std::int32_t game_id, GameCard* card) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cards_.find(game_id);
    if (it != cards_.end())
        it->second.erase(card);
}

std::set<GameCard*> AccGameMgr::get_game_cards(std::int32_t game_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cards_.find(game_id);
    return it == cards_.end() ? std::set<GameCard*>() : it->second;
}

void AccGameMgr::set_acc_game(const model::GameInfo& game, const model::ServerInfo* server,
                              std::optional<std::int32_t> mode, const std::string& area) {
    for (GameCard* card : get_game_cards(acc_game_id))
        card->hide_acc_state();
    for (GameCard* card : get_game_cards(game.game_id))
        card->show_acc_progress();

    acc_game_info = &game;
    acc_game_area = area;
    acc_game_id = game.game_id;
    acc_state = 1;

    const std::string downloaded =
        util::path_join(bk_image_folder(), acc_bk_img_name(game.game_id));
    if (file_exists(downloaded)) {
        acc_bk_image = downloaded;
    } else {
        std::vector<std::string> skin;
        for (int i = 0; i < kSkinBackgrounds; ++i)
            skin.push_back("AccFrament/acc_bk_img/bk" + std::to_string(i) + ".jpg");
        acc_bk_image = pick_random_items(skin, 1).front();
    }

    select_mode = mode.value_or(0);
    acc_server = server ? *server : model::ServerInfo();
}

void AccGameMgr::set_acc_running() {
    for (GameCard* card : get_game_cards(acc_game_id))
        card->show_acc_done();
    acc_state = 2;
    acc_start_time = static_cast<std::int64_t>(util::now_ms());
}

void AccGameMgr::reset_acc_game() {
    for (GameCard* card : get_game_cards(acc_game_id))
        card->hide_acc_state();
    acc_game_id = 0;
    acc_game_area.clear();
    acc_state = 0;
    acc_start_time = 0;
    acc_server = model::ServerInfo();
    select_mode = 0;
}

const model::AreaGameInfo* AccGameMgr::get_acc_area_game() const {
    if (acc_game_info == nullptr || acc_game_id == 0)
        return nullptr;
    return acc_game_info->find_area(acc_game_area);
}

}  // namespace core
