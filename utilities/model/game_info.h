// Game and area records of the catalogue and of the engine's start message.
// Namespace `model`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/model/process_acc_info.h"
#include "utilities/model/process_group.h"
#include "utilities/util/json.h"

namespace model {

// A game's introduction; read, kept and written unchanged.
struct GameIntroduceInfo {
    std::string describe;
    std::string describe_file_name;
    std::vector<std::string> image_name;
    std::string video_name;
    bool operator==(const GameIntroduceInfo&) const = default;
};

// One acceleration DNS server of an area.
struct DnsAccInfo {
    std::string dns_server_ip;
    std::uint16_t dns_server_port = 0;
    std::vector<std::string> domain;
    std::uint16_t line = 0;  // 0: the area's acc_line_type
    bool operator==(const DnsAccInfo&) const = default;
};

// How the installed-game detection finds a game on the machine.
struct WinInstallInfo {
    std::string game_reg_path;
    std::string reg_section_name;
    std::uint32_t stream_id = 0;  // Steam application number, 0: none
    std::string reg_display_name;
    std::string start_shortcuts_name;
    std::string start_process_name;
    bool operator==(const WinInstallInfo&) const = default;
};

// One area of a game.
struct AreaGameInfo {
    std::int32_t acc_line_type = 0;  // 50000 and above: download lines
    std::int32_t area_game_id = 0;
    std::string name;     // the game's name
    std::string ex_name;  // the game's further names
    std::string route_file_md5;
    std::string game_area;
    std::uint32_t acc_mode = 0;  // allowed capture modes: bits 4, 8, 16, 32
    std::string ios_url_scheme;
    std::string ios_package_name;
    bool is_foreign_game = false;
    std::string down_load_rul;
    std::vector<std::string> game_package_name;
    std::vector<std::string> other_acc_package_name;
    std::vector<ProcessAccInfo> process_info;
    bool use_dns_resolver_process = true;
    std::vector<DnsAccInfo> dns_acc_info;
    std::int32_t acc_net_limit = 344064;          // bytes per second
    std::int32_t down_load_net_limit = 15728640;  // bytes per second
    std::vector<std::string> global_process_used;
    std::vector<std::string> game_common_process_used;
    std::string game_reg_path;
    std::vector<std::string> game_acc_tip;
    WinInstallInfo win_install_info;
    bool operator==(const AreaGameInfo&) const = default;
};

// One game of the catalogue.
struct GameInfo {
    std::int32_t hot = 0;
    std::int32_t game_id = 0;
    std::string name;
    std::string ex_name;  // further names separated by "/"
    std::string letter_name;
    std::vector<std::string> library_show_type;
    std::vector<std::string> game_type;
    std::vector<std::string> game_lable;
    std::vector<std::string> key_words;
    std::string card_image_md5;
    std::string acc_bk_image_md5;
    GameIntroduceInfo game_introduce_info;
    std::vector<AreaGameInfo> area_game_info;
    std::vector<ProcessGroup> game_common_process;
    std::string game_reg_path;
    std::vector<AccTip> game_common_acc_tip;
    WinInstallInfo win_install_info;

    // The first area whose game_area has exactly the bytes of area_name, or
    // nullptr. The pointer stays valid while area_game_info is unchanged.
    const AreaGameInfo* find_area(const std::string& area_name) const;
    AreaGameInfo* find_area(const std::string& area_name);

    bool operator==(const GameInfo&) const = default;
};

void from_json(const util::Json& j, GameIntroduceInfo& rec);
void from_json(const util::Json& j, DnsAccInfo& rec);
void from_json(const util::Json& j, WinInstallInfo& rec);
void from_json(const util::Json& j, GameInfo& rec);
// Reads an area of a game: name and ex_name are the game's; game_reg_path and
// win_install_info fall back to the game's when the area has none.
void from_json(const util::Json& j, AreaGameInfo& rec, WinInstallInfo game_win_install_info,
               std::string game_name, std::string game_ex_name, std::string game_reg_path);

void to_json(util::Json& j, const GameIntroduceInfo& rec);
void to_json(util::Json& j, const DnsAccInfo& rec);
void to_json(util::Json& j, const WinInstallInfo& rec);
// Writes every key but win_install_info.
void to_json(util::Json& j, const AreaGameInfo& rec);
void to_json(util::Json& j, const GameInfo& rec);

}  // namespace model
