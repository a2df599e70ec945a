// The record the engine builds from "start_acc", seen through a recording
// starter in place of the acceleration manager: the message goes in as a frame
// over the real channel and the starter's result comes back as "acc_result".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/uicoreio.h"
#include "tests/engine/engine_harness.h"
#include "utilities/util/ipc_frame.h"

namespace {

class RecordingStarter final : public AccStarter {
public:
    int start(StartAccRecord& record) override {
        std::lock_guard<std::mutex> lock(mu_);
        records_.push_back(record);
        return result_;
    }
    void set_result(int result) {
        std::lock_guard<std::mutex> lock(mu_);
        result_ = result;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_.size();
    }
    StartAccRecord last() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_.back();
    }

private:
    std::mutex mu_;
    std::vector<StartAccRecord> records_;
    int result_ = 0;
};

model::ProcessAccInfo process(const std::string& name, std::int32_t line) {
    model::ProcessAccInfo p;
    p.str_process_name = name;
    p.acc_tcp = true;
    p.acc_udp = true;
    p.tcp_acc_line_type = line;
    p.udp_acc_port = {27015, 27016};
    p.tcp_acc_ip = {model::IpMask{"10.1.2.0", "255.255.255.0"}};
    return p;
}

// Records with a value in every key the test looks at, none of them a
// reader's default.
StartAccRecord sample_record() {
    StartAccRecord r;
    r.select_mode = 16;
    r.game_info.game_id = 4242;
    r.game_info.name = "Sky Raid";
    r.game_info.hot = 9;
    model::AreaGameInfo area;
    area.game_area = "asia-east";
    area.area_game_id = 77;
    area.acc_line_type = 301;
    area.acc_mode = 4 | 16;
    area.name = "Sky Raid";
    area.process_info = {process("raid.exe", 301)};
    area.global_process_used = {"dns_resolve_process"};
    r.game_info.area_game_info = {area};
    model::ProcessGroup resolver;
    resolver.name = "dns_resolve_process";
    resolver.process_info = {process("resolver.exe", 5)};
    r.global_process = {resolver};
    r.game_area = "asia-east";
    r.select_acc_server = model::ServerInfo{"10.20.30.40", 8800, "tokyo-1"};
    r.select_down_load_server = model::ServerInfo{"10.20.30.41", 8801, "tokyo-dl"};
    model::ServerEntry entry;
    entry.entry_name = "common_acc_node";
    entry.groups = {model::ServerGroup{"tokyo", {r.select_acc_server}}};
    r.server_file_info.entrys = {entry};
    return r;
}

// The message as the main program writes it; `rename` gives one key another
// name (the reader then misses it).
std::string start_acc_text(const StartAccRecord& r, const std::string& rename = "") {
    util::Json msg = util::Json::object();
    auto key = [&](const char* name) {
        return name == rename ? std::string("x_") + name : std::string(name);
    };
    msg["ove_trin_msg_type"] = "start_acc";
    msg[key("select_mode")] = r.select_mode;
    model::to_json(msg[key("game_info")], r.game_info);
    util::Json& groups = msg[key("global_process")] = util::Json::array();
    for (const auto& group : r.global_process) {
        util::Json g;
        model::to_json(g, group);
        groups.push_back(std::move(g));
    }
    msg[key("game_area")] = r.game_area;
    model::to_json(msg[key("select_acc_server")], r.select_acc_server);
    model::to_json(msg[key("select_down_load_server")], r.select_down_load_server);
    model::to_json(msg[key("server_file_info")], r.server_file_info);
    return msg.dump();
}

// The main program's end of the channel, with the engine's endpoint of this
// process connected to it. The endpoint stays connected until the process
// ends (its close handler would end the process).
class Channel {
public:
    Channel() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        if (UiCoreIo::instance().init(sa.sin_port) != 0)
            return;
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    bool up() const { return peer_ >= 0; }

    bool send(const std::string& text) { return util::send_frame(peer_, text) == 0; }

    std::optional<std::string> read(int timeout_ms = 10000) {
        for (;;) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return std::nullopt;
            ssize_t n = 0;
            if (reader_.receive(peer_, &n) == util::FrameReader::Status::kComplete)
                return reader_.take_text();
            if (n <= 0)
                return std::nullopt;
        }
    }

private:
    int listener_ = -1;
    int peer_ = -1;  // left open: see above
    util::FrameReader reader_;
};

// Each key's field, compared one by one so that a failure names the key.
void expect_fields(const StartAccRecord& got, const StartAccRecord& want, const std::string& why) {
    EXPECT_EQ(got.select_mode, want.select_mode) << why << ": select_mode";
    EXPECT_EQ(got.game_info, want.game_info) << why << ": game_info";
    EXPECT_EQ(got.global_process, want.global_process) << why << ": global_process";
    EXPECT_EQ(got.game_area, want.game_area) << why << ": game_area";
    EXPECT_EQ(got.select_acc_server, want.select_acc_server) << why << ": select_acc_server";
    EXPECT_EQ(got.select_down_load_server, want.select_down_load_server)
        << why << ": select_down_load_server";
    EXPECT_EQ(got.server_file_info, want.server_file_info) << why << ": server_file_info";
}

const char kStarted[] = R"({"acc_result":0,"ove_trin_msg_type":"acc_result"})";
const char kFailed[] = R"({"acc_result":-1,"ove_trin_msg_type":"acc_result"})";

}  // namespace

// One test: the endpoint is process-wide and stays connected.
TEST(StartAccRecord, EveryKeyReachesTheStarterAndItsResultIsAnswered) {
    ASSERT_EQ(enginetest::namespace_error(), "");
    RecordingStarter starter;
    UiCoreIo::instance().set_acc_starter(&starter);
    Channel channel;
    ASSERT_TRUE(channel.up());
    const StartAccRecord sample = sample_record();

    // The whole message: every field as written, the starter's 0 answered.
    ASSERT_TRUE(channel.send(start_acc_text(sample)));
    EXPECT_EQ(channel.read(), kStarted);
    ASSERT_EQ(starter.count(), 1u);
    expect_fields(starter.last(), sample, "whole message");

    // A failed start is answered as such.
    starter.set_result(-1);
    ASSERT_TRUE(channel.send(start_acc_text(sample)));
    EXPECT_EQ(channel.read(), kFailed);
    ASSERT_EQ(starter.count(), 2u);
    starter.set_result(0);

    // Each key missing: two have defaults, one reads as empty text, the
    // records are required.
    struct Missing {
        const char* key;
        bool started;  // the starter is called (with the default)
        void (*clear)(StartAccRecord&);
    } cases[] = {
        {"select_mode", true, [](StartAccRecord& r) { r.select_mode = 0; }},
        {"global_process", true, [](StartAccRecord& r) { r.global_process.clear(); }},
        {"game_area", true, [](StartAccRecord& r) { r.game_area.clear(); }},
        {"game_info", false, nullptr},
        {"select_acc_server", false, nullptr},
        {"select_down_load_server", false, nullptr},
        {"server_file_info", false, nullptr},
    };
    for (const Missing& c : cases) {
        const std::size_t before = starter.count();
        ASSERT_TRUE(channel.send(start_acc_text(sample, c.key)));
        const auto answer = channel.read();
        if (!c.started) {
            EXPECT_EQ(answer, kFailed) << c.key;
            EXPECT_EQ(starter.count(), before) << c.key;
            continue;
        }
        EXPECT_EQ(answer, kStarted) << c.key;
        ASSERT_EQ(starter.count(), before + 1) << c.key;
        StartAccRecord want = sample;
        c.clear(want);
        expect_fields(starter.last(), want, std::string("without ") + c.key);
    }
    UiCoreIo::instance().set_acc_starter(nullptr);
}
