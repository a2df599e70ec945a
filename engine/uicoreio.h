// The engine's endpoint of the local channel: reads the main program's
// messages ("start_acc", "stop_acc") and writes the engine's ("ove_trin_ok",
// "acc_result", "acc_ping_info", "stop_acc_result").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/server_file.h"
#include "utilities/util/json.h"
#include "utilities/util/util_ipc_client.h"

// What the engine reads from one "start_acc" message.
struct StartAccRecord {
    std::int32_t select_mode = 0;
    model::GameInfo game_info;
    std::vector<model::ProcessGroup> global_process;
    std::string game_area;
    model::ServerInfo select_acc_server;
    model::ServerInfo select_down_load_server;
    model::ServerFileInfo server_file_info;
    bool operator==(const StartAccRecord&) const = default;
};

// Reads "start_acc": "select_mode" (0 when missing), "game_info",
// "global_process" (empty when missing), "game_area", "select_acc_server",
// "select_down_load_server" and "server_file_info", in that order, with the
// data model's readers. Raises when a record is missing or holds keys of the
// wrong type.
StartAccRecord read_start_acc(const util::Json& msg);

// Who starts an acceleration from a "start_acc" record: the acceleration
// manager, unless a test puts its own in place.
class AccStarter {
public:
    virtual ~AccStarter() = default;
    // 0 when a capture mode was started, -1 otherwise.
    virtual int start(StartAccRecord& record) = 0;
};

// The compact JSON text of an "acc_ping_info" message ("global_load" is
// always 0). Raises when the node name cannot be converted.
std::string acc_ping_info_text(std::uint16_t line, std::int32_t delay, std::int32_t lost_persent,
                               const std::vector<std::int32_t>& vec_delay, std::int32_t entry_delay,
                               std::int32_t gay_way_delay, const std::string& node_name,
                               std::int32_t mode);

class UiCoreIo {
public:
    // The process-wide object, created on first use.
    static UiCoreIo& instance();

    // Connects to the main program's listener on port_field (network byte
    // order) and starts reading. 0, or -1 (logged).
    int init(std::uint16_t port_field);

    // Each sends one message as one frame: 0 when the length and the text
    // went out whole, -1 otherwise.
    int ove_trin_ok();
    int acc_result(std::int32_t result);
    int stop_acc_result();
    int acc_ping_info(std::uint16_t line, std::int32_t delay, std::int32_t lost_persent,
                      const std::vector<std::int32_t>& vec_delay, std::int32_t entry_delay,
                      std::int32_t gay_way_delay, const std::string& node_name, std::int32_t mode);

    // The message handler of the channel's reader thread.
    void on_msg(const char* text, std::size_t length);

    // Puts starter in place of the acceleration manager (nullptr: the
    // manager again). Set before the channel starts.
    void set_acc_starter(AccStarter* starter);

    // The close handler: logs, runs the route clean-up and ends the process
    // with exit code 0.
    [[noreturn]] static void on_io_close();

private:
    UiCoreIo() = default;
    int send_json(const util::Json& msg);
    void on_start_acc(const util::Json& msg);
    void on_stop_acc();

    util_ipc_client client_;
    std::atomic<AccStarter*> acc_starter_{nullptr};
};
