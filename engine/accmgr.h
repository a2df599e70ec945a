// The acceleration manager: turns one "start_acc" message into a running
// acceleration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/local_network.h"
#include "engine/net_sock/process_acc_info_mgr.h"
#include "engine/net_sock/process_acc_rule.h"
#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/server_file.h"

class AccMgr {
public:
    // The process-wide object, created on first use.
    static AccMgr& instance();

    // Starts the acceleration of the game's area named game_area with the
    // mode set select_mode (0: the engine chooses). 0 when a capture mode runs
    // and the line reports were started, -1 otherwise (logged).
    int start(std::int32_t select_mode, model::GameInfo& game_info,
              std::vector<model::ProcessGroup>& global_process,
              model::ServerInfo& select_acc_server, model::ServerInfo& select_down_load_server,
              model::ServerFileInfo& server_file_info, const std::string& game_area);

    // Builds one configuration per process listed for the area (from the
    // global groups the area names, the resolver group, the game's groups
    // the area names and the area's own entries, a later source replacing an
    // earlier one of the same name) into `configs`, and the configuration of
    // every other process (entries named "other", or built in) into
    // `default_config`, which the caller constructs.
    void get_acc_info(ProcessAccConfigTable& configs, ProcessAccConfig& default_config,
                      const model::GameInfo& game, const model::AreaGameInfo& area,
                      const std::vector<model::ProcessGroup>& global_process);

    // Builds entry P of `area` into `config`: scalars set, lists appended.
    void get_acc_info(ProcessAccConfig& config, const model::ProcessAccInfo& entry,
                      const model::AreaGameInfo& area, const std::string& process_name);

    // Appends a record for every usable physical adapter to the list of its
    // type (logged); a failed listing is logged and leaves both lists.
    void get_physical_ip(std::vector<LocalNetRecord>& ethernet, std::vector<LocalNetRecord>& wifi);

    // Chooses the adapter for the engine's own traffic toward the server
    // (address network order, port host order), wired before wireless, each
    // checked by the connect probe; switches IPv6 off on the physical
    // adapters first. 0 with `record` filled, or -1.
    int get_local_ip(std::uint32_t server_ip, std::uint16_t server_port, LocalNetRecord& record);

    // The connect probe: the local address (network order) a TCP connection
    // to the server gets when started from local_ip (0: any), or 0 when the
    // probe fails (logged). A refused or pending connection still gives it.
    std::uint32_t get_local_ip(std::uint32_t server_ip, std::uint16_t server_port,
                               std::uint32_t local_ip);

    // The choice of get_local_ip over given lists (its steps 3 and 4).
    int choose_local_ip(const std::vector<LocalNetRecord>& ethernet,
                        const std::vector<LocalNetRecord>& wifi, std::uint32_t server_ip,
                        std::uint16_t server_port, LocalNetRecord& record);

    // Switches IPv6 off on every adapter of the two lists (recorded in the
    // IPv6 journal, so it is switched back on later).
    void stop_ipv6(const std::vector<LocalNetRecord>& ethernet,
                   const std::vector<LocalNetRecord>& wifi);

private:
    AccMgr() = default;
};
