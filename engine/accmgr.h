// The acceleration manager: turns one "start_acc" message into a running
// acceleration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

private:
    AccMgr() = default;
};
