#include "utilities/model/game_info.h"

#include <utility>

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

const AreaGameInfo* GameInfo::find_area(const std::string& area_name) const {
    for (const AreaGameInfo& area : area_game_info) {
        if (area.game_area == area_name)
            return &area;
    }
    return nullptr;
}

AreaGameInfo* GameInfo::find_area(const std::string& area_name) {
    return const_cast<AreaGameInfo*>(std::as_const(*this).find_area(area_name));
}

void from_json(const Json& j, GameIntroduceInfo& rec) {
    jr::read_text(j, "describe", rec.describe, {});
    jr::read_text(j, "describe_file_name", rec.describe_file_name, {});
    jr::read_text(j, "video_name", rec.video_name, {});
    jr::read_text_list(j, "image_name", rec.image_name);
}

void from_json(const Json& j, DnsAccInfo& rec) {
    jr::read_text(j, "dns_server_ip", rec.dns_server_ip, {});
    jr::read_int<std::uint16_t>(j, "dns_server_port", rec.dns_server_port, 0);
    jr::read_text_list(j, "domain", rec.domain);
    jr::read_int<std::uint16_t>(j, "line", rec.line, 0);
}

void from_json(const Json& j, WinInstallInfo& rec) {
    jr::read_text_keep(j, "game_reg_path", rec.game_reg_path);
    jr::read_text_keep(j, "reg_section_name", rec.reg_section_name);
    jr::read_int_keep<std::uint32_t>(j, "stream_id", rec.stream_id);
    jr::read_text_keep(j, "reg_display_name", rec.reg_display_name);
    jr::read_text_keep(j, "start_shortcuts_name", rec.start_shortcuts_name);
    jr::read_text_keep(j, "start_process_name", rec.start_process_name);
}

void from_json(const Json& j, AreaGameInfo& rec, WinInstallInfo game_win_install_info,
               std::string game_name, std::string game_ex_name, std::string game_reg_path) {
    jr::read_int<std::int32_t>(j, "acc_line_type", rec.acc_line_type, 0);
    jr::read_int<std::int32_t>(j, "area_game_id", rec.area_game_id, 0);
    // An area's own "name" and "ex_name" keys are never read.
    rec.name = std::move(game_name);
    rec.ex_name = std::move(game_ex_name);
    jr::read_text(j, "route_file_md5", rec.route_file_md5, {});
    jr::read_text(j, "game_area", rec.game_area, {});
    jr::read_int<std::uint32_t>(j, "acc_mode", rec.acc_mode, 0);
    jr::read_text(j, "ios_url_scheme", rec.ios_url_scheme, {});
    jr::read_text(j, "ios_package_name", rec.ios_package_name, {});
    jr::read_bool(j, "is_foreign_game", rec.is_foreign_game, false);
    jr::read_text(j, "down_load_rul", rec.down_load_rul, {});
    jr::read_text_list(j, "game_package_name", rec.game_package_name);
    jr::read_text_list(j, "other_acc_package_name", rec.other_acc_package_name);
    jr::read_bool_keep(j, "use_dns_resolver_process", rec.use_dns_resolver_process);
    jr::read_list_keep(j, "dns_acc_info", rec.dns_acc_info,
                       [](const Json& e, DnsAccInfo& r) { from_json(e, r); });
    jr::read_int_keep<std::int32_t>(j, "acc_net_limit", rec.acc_net_limit);
    jr::read_int_keep<std::int32_t>(j, "down_load_net_limit", rec.down_load_net_limit);
    jr::read_text_list_keep(j, "global_process_used", rec.global_process_used);
    jr::read_text_list_keep(j, "game_common_process_used", rec.game_common_process_used);
    jr::read_text(j, "game_reg_path", rec.game_reg_path, game_reg_path);
    jr::read_text_list_keep(j, "game_acc_tip", rec.game_acc_tip);
    if (const Json* v = jr::find(j, "win_install_info")) {
        WinInstallInfo own;
        from_json(*v, own);
        rec.win_install_info = std::move(own);
    } else {
        rec.win_install_info = std::move(game_win_install_info);
    }
    const Json* rules = jr::find(j, "process_info");
    if (rules && rules->is_array()) {
        const auto default_line = static_cast<std::uint16_t>(rec.acc_line_type);
        for (const Json& e : *rules) {
            ProcessAccInfo rule;
            from_json(e, rule, default_line);
            rec.process_info.push_back(std::move(rule));
        }
    }
}

void from_json(const Json& j, GameInfo& rec) {
    jr::read_int<std::int32_t>(j, "hot", rec.hot, 0);
    jr::read_int<std::int32_t>(j, "game_id", rec.game_id, 0);
    jr::read_text(j, "name", rec.name, {});
    jr::read_text(j, "ex_name", rec.ex_name, {});
    jr::read_text(j, "letter_name", rec.letter_name, {});
    jr::read_text_list(j, "library_show_type", rec.library_show_type);
    jr::read_text_list(j, "game_type", rec.game_type);
    jr::read_text_list(j, "game_lable", rec.game_lable);
    jr::read_text_list(j, "key_words", rec.key_words);
    jr::read_text(j, "card_image_md5", rec.card_image_md5, {});
    jr::read_text(j, "acc_bk_image_md5", rec.acc_bk_image_md5, {});
    if (const Json* v = jr::find(j, "game_introduce_info")) {
        GameIntroduceInfo intro;
        from_json(*v, intro);
        rec.game_introduce_info = std::move(intro);
    }
    jr::read_list_keep(j, "game_common_process", rec.game_common_process,
                       [](const Json& e, ProcessGroup& r) { from_json(e, r); });
    jr::read_text_keep(j, "game_reg_path", rec.game_reg_path);
    jr::read_list_keep(j, "game_common_acc_tip", rec.game_common_acc_tip,
                       [](const Json& e, AccTip& r) { from_json(e, r); });
    if (const Json* v = jr::find(j, "win_install_info")) {
        WinInstallInfo install;
        from_json(*v, install);
        rec.win_install_info = std::move(install);
    }
    const Json* areas = jr::find(j, "area_game_info");
    if (areas && areas->is_array()) {
        for (const Json& e : *areas) {
            AreaGameInfo area;
            from_json(e, area, rec.win_install_info, rec.name, rec.ex_name, rec.game_reg_path);
            rec.area_game_info.push_back(std::move(area));
        }
    }
}

void to_json(Json& j, const GameIntroduceInfo& rec) {
    Json o = Json::object();
    o["describe"] = rec.describe;
    o["describe_file_name"] = rec.describe_file_name;
    o["image_name"] = jr::write_text_list(rec.image_name);
    o["video_name"] = rec.video_name;
    j = std::move(o);
}

void to_json(Json& j, const DnsAccInfo& rec) {
    Json o = Json::object();
    o["dns_server_ip"] = rec.dns_server_ip;
    o["dns_server_port"] = rec.dns_server_port;
    o["domain"] = jr::write_text_list(rec.domain);
    o["line"] = rec.line;
    j = std::move(o);
}

void to_json(Json& j, const WinInstallInfo& rec) {
    Json o = Json::object();
    o["game_reg_path"] = rec.game_reg_path;
    o["reg_section_name"] = rec.reg_section_name;
    o["stream_id"] = rec.stream_id;
    o["reg_display_name"] = rec.reg_display_name;
    o["start_shortcuts_name"] = rec.start_shortcuts_name;
    o["start_process_name"] = rec.start_process_name;
    j = std::move(o);
}

void to_json(Json& j, const AreaGameInfo& rec) {
    Json o = Json::object();
    o["acc_line_type"] = rec.acc_line_type;
    o["area_game_id"] = rec.area_game_id;
    o["name"] = rec.name;
    o["ex_name"] = rec.ex_name;
    o["route_file_md5"] = rec.route_file_md5;
    o["game_area"] = rec.game_area;
    o["acc_mode"] = rec.acc_mode;
    o["ios_url_scheme"] = rec.ios_url_scheme;
    o["ios_package_name"] = rec.ios_package_name;
    o["is_foreign_game"] = rec.is_foreign_game;
    o["down_load_rul"] = rec.down_load_rul;
    o["game_package_name"] = jr::write_text_list(rec.game_package_name);
    o["other_acc_package_name"] = jr::write_text_list(rec.other_acc_package_name);
    o["process_info"] = jr::write_list(rec.process_info);
    o["use_dns_resolver_process"] = rec.use_dns_resolver_process;
    o["dns_acc_info"] = jr::write_list(rec.dns_acc_info);
    o["acc_net_limit"] = rec.acc_net_limit;
    o["down_load_net_limit"] = rec.down_load_net_limit;
    o["global_process_used"] = jr::write_text_list(rec.global_process_used);
    o["game_common_process_used"] = jr::write_text_list(rec.game_common_process_used);
    o["game_reg_path"] = rec.game_reg_path;
    o["game_acc_tip"] = jr::write_text_list(rec.game_acc_tip);
    j = std::move(o);
}

void to_json(Json& j, const GameInfo& rec) {
    Json o = Json::object();
    o["hot"] = rec.hot;
    o["game_id"] = rec.game_id;
    o["name"] = rec.name;
    o["ex_name"] = rec.ex_name;
    o["letter_name"] = rec.letter_name;
    o["library_show_type"] = jr::write_text_list(rec.library_show_type);
    o["game_type"] = jr::write_text_list(rec.game_type);
    o["game_lable"] = jr::write_text_list(rec.game_lable);
    o["key_words"] = jr::write_text_list(rec.key_words);
    o["card_image_md5"] = rec.card_image_md5;
    o["acc_bk_image_md5"] = rec.acc_bk_image_md5;
    Json intro;
    to_json(intro, rec.game_introduce_info);
    o["game_introduce_info"] = std::move(intro);
    o["area_game_info"] = jr::write_list(rec.area_game_info);
    o["game_common_process"] = jr::write_list(rec.game_common_process);
    o["game_reg_path"] = rec.game_reg_path;
    o["game_common_acc_tip"] = jr::write_list(rec.game_common_acc_tip);
    Json install;
    to_json(install, rec.win_install_info);
    o["win_install_info"] = std::move(install);
    j = std::move(o);
}

}  // namespace model
