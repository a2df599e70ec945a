// Feeds arbitrary bytes, parsed as JSON, to every reader of the data model.
// The readers may reject a document only with the JSON library's exceptions
// or a text conversion's std::runtime_error; anything else (a crash, a
// sanitizer report, another exception) is a fault. A record that was read
// whole must also be written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "utilities/model/model.h"
#include "utilities/util/json.h"

namespace {

using util::Json;

// Runs one reading; true when it completed.
template <typename F>
bool attempt(F&& f) {
    try {
        f();
        return true;
    } catch (const Json::exception&) {
    } catch (const std::runtime_error&) {
    }
    return false;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Written and read back, the record must come out equal.
template <typename T>
void check_round_trip(const T& rec) {
    const Json written = rec;
    (void)written.dump();
    T again;
    from_json(written, again);
    check(again == rec);
}

void read_all(const Json& doc) {
    model::ProcessAccInfo rule;
    if (attempt([&] { from_json(doc, rule, 7); }))
        check_round_trip(rule);

    model::GameInfo game;
    if (attempt([&] { from_json(doc, game); })) {
        // Read again, every area's install record is the game's.
        model::GameInfo expected = game;
        for (auto& area : expected.area_game_info)
            area.win_install_info = expected.win_install_info;
        const Json written = game;
        (void)written.dump();
        model::GameInfo again;
        from_json(written, again);
        check(again == expected);
        if (!game.area_game_info.empty())
            check(game.find_area(game.area_game_info.back().game_area) != nullptr);
    }

    model::GameConfig catalogue;
    if (attempt([&] { from_json(doc, catalogue); })) {
        std::vector<const model::GameInfo*> games;
        for (const auto& g : catalogue.mobile_game_info)
            games.push_back(&g);
        model::sort_games_by_hot(games);
        for (std::size_t i = 1; i < games.size(); ++i)
            check(games[i - 1]->hot >= games[i]->hot);
        if (!catalogue.common_setting.wintun_enable) {
            for (const auto& g : catalogue.mobile_game_info)
                for (const auto& a : g.area_game_info)
                    check((a.acc_mode & 16u) == 0);
        }
        for (const auto& group : catalogue.global_process)
            check_round_trip(group);
        for (const auto& tip : catalogue.global_acc_tip)
            check_round_trip(tip);
    }

    model::ProcessGroup group;
    if (attempt([&] { from_json(doc, group); }))
        check_round_trip(group);
    model::AccTip tips;
    if (attempt([&] { from_json(doc, tips); }))
        check_round_trip(tips);

    model::ProductConfig product;
    attempt([&] { from_json(doc, product); });
    std::string version;
    std::string role;
    attempt([&] { model::read_version_info(doc, version, role); });

    model::ServerFileInfo servers;
    if (attempt([&] { from_json(doc, servers); }))
        check_round_trip(servers);

    model::NodeRecordList history;
    if (attempt([&] { from_json(doc, history); }))
        check_round_trip(history);
    model::NodeRecordMap histories;
    if (attempt([&] { model::node_record_map_from_json(doc, histories); })) {
        Json written;
        model::node_record_map_to_json(written, histories);
        model::NodeRecordMap again;
        model::node_record_map_from_json(written, again);
        check(again == histories);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json doc;
    try {
        doc = Json::parse(data, data + size);
    } catch (const Json::exception&) {
        return 0;
    }
    read_all(doc);
    return 0;
}
