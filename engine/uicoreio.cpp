#include "engine/uicoreio.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "engine/accmgr.h"
#include "engine/route_cleanup.h"
#include "engine/state_files.h"
#include "utilities/model/json_read.h"
#include "utilities/util/ipc_frame.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace {

constexpr const char* kTypeKey = "ove_trin_msg_type";

// Writes a sent frame's text to standard output, as data: the compact JSON
// reads unchanged, any control character in it escaped.
void echo_to_stdout(std::string_view text) {
    const std::string shown = util::log_json_text(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

util::Json message(const char* type) {
    util::Json msg = util::Json::object();
    msg[kTypeKey] = type;
    return msg;
}

// The value of key, or a null value when the object has none.
const util::Json& member(const util::Json& msg, const char* key) {
    static const util::Json null_value;
    const util::Json* v = model::jr::find(msg, key);
    return v ? *v : null_value;
}

// The acceleration manager, as the channel's default starter.
class AccMgrStarter final : public AccStarter {
public:
    int start(StartAccRecord& r) override {
        // One acceleration per engine process: a second start (counted once a
        // start message has been read whole) leaves the running one alone.
        if (started_.exchange(true)) {
            LOG_ERROR("acceleration already started");
            return -1;
        }
        return AccMgr::instance().start(r.select_mode, r.game_info, r.global_process,
                                        r.select_acc_server, r.select_down_load_server,
                                        r.server_file_info, r.game_area);
    }

private:
    std::atomic<bool> started_{false};
};

}  // namespace

StartAccRecord read_start_acc(const util::Json& msg) {
    StartAccRecord r;
    if (const util::Json* v = model::jr::find(msg, "select_mode"))
        r.select_mode = model::jr::to_int<std::int32_t>(*v, 0);
    member(msg, "game_info").get_to(r.game_info);
    if (const util::Json* v = model::jr::find(msg, "global_process"))
        v->get_to(r.global_process);
    member(msg, "game_area").get_to(r.game_area);
    member(msg, "select_acc_server").get_to(r.select_acc_server);
    member(msg, "select_down_load_server").get_to(r.select_down_load_server);
    member(msg, "server_file_info").get_to(r.server_file_info);
    return r;
}

UiCoreIo& UiCoreIo::instance() {
    static UiCoreIo* const io = new UiCoreIo();
    return *io;
}

int UiCoreIo::init(std::uint16_t port_field) {
    return client_.start(
        port_field, [this](const char* text, std::size_t length) { on_msg(text, length); },
        [] { on_io_close(); });
}

int UiCoreIo::send_json(const util::Json& msg) {
    std::string text;
    try {
        text = msg.dump();
    } catch (const std::exception& e) {
        LOG_ERROR("message cannot be written: %s", util::log_text(e.what()).c_str());
        return -1;
    }
    return client_.send_msg(text, echo_to_stdout);
}

int UiCoreIo::ove_trin_ok() {
    return send_json(message("ove_trin_ok"));
}

int UiCoreIo::acc_result(std::int32_t result) {
    LOG_INFO("result=%d", result);
    util::Json msg = message("acc_result");
    msg["acc_result"] = result;
    return send_json(msg);
}

int UiCoreIo::stop_acc_result() {
    return send_json(message("stop_acc_result"));
}

int UiCoreIo::acc_ping_info(std::uint16_t line, std::int32_t delay, std::int32_t lost_persent,
                            const std::vector<std::int32_t>& vec_delay, std::int32_t entry_delay,
                            std::int32_t gay_way_delay, const std::string& node_name,
                            std::int32_t mode) {
    std::string text;
    try {
        text = acc_ping_info_text(line, delay, lost_persent, vec_delay, entry_delay, gay_way_delay,
                                  node_name, mode);
    } catch (const std::exception& e) {
        LOG_ERROR("message cannot be written: %s", util::log_text(e.what()).c_str());
        return -1;
    }
    return client_.send_msg(text, echo_to_stdout);
}

std::string acc_ping_info_text(std::uint16_t line, std::int32_t delay, std::int32_t lost_persent,
                               const std::vector<std::int32_t>& vec_delay, std::int32_t entry_delay,
                               std::int32_t gay_way_delay, const std::string& node_name,
                               std::int32_t mode) {
    util::Json msg = message("acc_ping_info");
    msg["global_acc_line"] = line;
    msg["global_delay"] = delay;
    msg["global_lost_persent"] = lost_persent;
    msg["global_load"] = 0;
    msg["global_vec_delay"] = vec_delay;
    msg["entry_delay"] = entry_delay;
    msg["gay_way_delay"] = gay_way_delay;
    msg["node_name"] = node_name;
    msg["mode"] = mode;
    return msg.dump();
}

void UiCoreIo::on_msg(const char* text, std::size_t length) {
    util::Json msg;
    try {
        msg = util::parse_frame_text(std::string_view(text, length));
    } catch (const std::exception& e) {
        LOG_ERROR("msg is not json");
        // A start that cannot be read still gets its answer: the main
        // program waits for one.
        if (util::scan_message_type(std::string_view(text, length)) == "start_acc") {
            LOG_ERROR("start_acc is not valid: %s", util::log_text(e.what()).c_str());
            acc_result(-1);
        }
        return;
    }
    std::string type;
    try {
        if (msg.is_object()) {
            const auto it = msg.find(kTypeKey);
            if (it != msg.end())
                it->get_to(type);
        }
    } catch (const std::exception&) {
        type.clear();
    }
    LOG_INFO("msg_type:%s", util::log_text(type).c_str());
    if (type == "start_acc")
        on_start_acc(msg);
    else if (type == "stop_acc")
        on_stop_acc();
}

void UiCoreIo::on_start_acc(const util::Json& msg) {
    std::int32_t result = -1;
    // Before the start changes the machine: the mark that a run is under way,
    // removed by the clean-up. Left behind by a killed engine, it tells the
    // client at its next start that a restore is due.
    if (std::uint32_t err = engine::write_state_file(engine::acc_running_mark_path(), "running\n"))
        LOG_ERROR("acc running mark %s cannot be written:%u",
                  engine::acc_running_mark_path().c_str(), err);
    try {
        StartAccRecord record = read_start_acc(msg);
        static AccMgrStarter manager;
        AccStarter* starter = acc_starter_.load();
        if (!starter)
            starter = &manager;
        result = starter->start(record);
    } catch (const std::exception& e) {
        LOG_ERROR("start_acc is not valid: %s", util::log_text(e.what()).c_str());
        result = -1;
    }
    acc_result(result);
}

void UiCoreIo::set_acc_starter(AccStarter* starter) {
    acc_starter_.store(starter);
}

void UiCoreIo::on_stop_acc() {
    engine::route_clean_up();
    stop_acc_result();
}

void UiCoreIo::on_io_close() {
    LOG_ERROR("on_io_close core process exit");
    // The client is gone: undo what the acceleration set up, as "stop_acc"
    // does, so the machine's traffic is not left routed into a dead adapter.
    engine::route_clean_up();
    std::fflush(stdout);
    _exit(0);
}
