// The acceleration manager: turns one "start_acc" message into a running
// acceleration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

private:
    AccMgr() = default;
};
