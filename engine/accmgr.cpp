#include "engine/accmgr.h"

#include "utilities/util/util_log.h"

AccMgr& AccMgr::instance() {
    static AccMgr* const mgr = new AccMgr();
    return *mgr;
}

int AccMgr::start(std::int32_t select_mode, model::GameInfo& game_info,
                  std::vector<model::ProcessGroup>& global_process,
                  model::ServerInfo& select_acc_server, model::ServerInfo& select_down_load_server,
                  model::ServerFileInfo& server_file_info, const std::string& game_area) {
    // The capture modes are not part of this build yet: no start can succeed.
    LOG_ERROR("acceleration is not available yet, select_mode:%d game_area:%s", select_mode,
              game_area.c_str());
    return -1;
}
