// The controller's frame handler: what each engine frame posts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/core/core_test_support.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/acc_ping_info.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/tools/post_queue.h"
#include "vestorila/core/window_messages.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh folder, queue and controller. Members are built in declaration order, so
// `dir` exists before `io` takes its path, and `queue` exists before the constructor body hands it
// to `set_poster`.
class OnMsgTest : public ::testing::Test {
protected:
    OnMsgTest() : io(dir.path()) { io.set_poster(&queue); }

    // The frame goes in as a pointer and a length, not as a C string, so bytes after an embedded
    // NUL still reach `on_msg`.
    void feed(const std::string& text) { io.on_msg(text.data(), text.size()); }

    coretest::TempDir dir;
    core::PostQueue queue;
    core::OveTrinIo io;
};

// Key order in the frame does not matter. A missing `acc_result` is posted as -1, the same as an
// explicit -1.
TEST_F(OnMsgTest, AccResultAndReady) {
    struct Case {
        const char* frame;
        std::uint32_t message;
        std::int64_t param;
    } cases[] = {
        {R"({"ove_trin_msg_type":"acc_result","acc_result":0})", core::WM_ACC_RESULT, 0},
        {R"({"acc_result":-1,"ove_trin_msg_type":"acc_result"})", core::WM_ACC_RESULT, -1},
        {R"({"ove_trin_msg_type":"acc_result"})", core::WM_ACC_RESULT, -1},
        {R"({"ove_trin_msg_type":"ove_trin_ok"})", core::WM_ENGINE_READY, 0},
    };
    for (const auto& c : cases) {
        feed(c.frame);
        // `take(0ms)` does not wait, so each case needs `on_msg` to have posted its message before
        // it returned.
        auto m = queue.take(0ms);
        ASSERT_TRUE(m) << c.frame;
        EXPECT_EQ(m->message, c.message) << c.frame;
        EXPECT_EQ(m->param, c.param) << c.frame;
        // Result and ready messages carry only `param`; any payload would be unexpected.
        EXPECT_EQ(m->payload, nullptr);
    }
}

TEST_F(OnMsgTest, AccPingInfoFieldsAndDefaults) {
    struct Case {
        const char* frame;
        core::AccPingInfo want;
    };
    // Builds the expected record field by field, in the order the JSON names them.
    auto info = [](std::uint16_t line, int delay, int lost, int load, std::vector<std::int32_t> vec,
                   int entry, int gw, std::string name, int mode) {
        core::AccPingInfo i;
        i.global_acc_line = line;
        i.global_delay = delay;
        i.global_lost_persent = lost;
        i.global_load = load;
        i.global_vec_delay = std::move(vec);
        i.entry_delay = entry;
        i.gay_way_delay = gw;
        i.node_name = std::move(name);
        i.mode = mode;
        return i;
    };
    // The last three cases show the defaults for absent fields: 65535 for the line, -1 for the
    // integers, an empty vector and name, and mode 0. A line of -1 expects 65535 and 65536 expects
    // 0, which fits truncation to 16 bits.
    const Case cases[] = {
        {R"({"ove_trin_msg_type":"acc_ping_info","global_acc_line":3,"global_delay":40,)"
         R"("global_lost_persent":5,"global_load":0,"global_vec_delay":[41,40,600],)"
         R"("entry_delay":12,"gay_way_delay":-1,"node_name":"节点一","mode":16})",
         info(3, 40, 5, 0, {41, 40, 600}, 12, -1, "节点一", 16)},
        {R"({"ove_trin_msg_type":"acc_ping_info"})", info(65535, -1, -1, -1, {}, -1, -1, "", 0)},
        {R"({"ove_trin_msg_type":"acc_ping_info","global_acc_line":-1})",
         info(65535, -1, -1, -1, {}, -1, -1, "", 0)},
        {R"({"ove_trin_msg_type":"acc_ping_info","global_acc_line":65536,"mode":8})",
         info(0, -1, -1, -1, {}, -1, -1, "", 8)},
    };
    for (const auto& c : cases) {
        feed(c.frame);
        auto m = queue.take(0ms);
        ASSERT_TRUE(m) << c.frame;
        EXPECT_EQ(m->message, core::WM_ACC_PING_INFO);
        // The record comes back as the message's payload, so the cast checks its type before the
        // fields are compared.
        auto* got = dynamic_cast<core::AccPingInfo*>(m->payload.get());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->global_acc_line, c.want.global_acc_line) << c.frame;
        EXPECT_EQ(got->global_delay, c.want.global_delay) << c.frame;
        EXPECT_EQ(got->global_lost_persent, c.want.global_lost_persent) << c.frame;
        EXPECT_EQ(got->global_load, c.want.global_load) << c.frame;
        EXPECT_EQ(got->global_vec_delay, c.want.global_vec_delay) << c.frame;
        EXPECT_EQ(got->entry_delay, c.want.entry_delay) << c.frame;
        EXPECT_EQ(got->gay_way_delay, c.want.gay_way_delay) << c.frame;
        EXPECT_EQ(got->node_name, c.want.node_name) << c.frame;
        EXPECT_EQ(got->mode, c.want.mode) << c.frame;
    }
}

TEST_F(OnMsgTest, DroppedAndIgnoredFramesPostNothing) {
    coretest::TempDir logs;
    // Logging is set up here so the count below can read how often a frame was reported as
    // dropped.
    init_log(logs.path(), kMainProgramLog);
    // Wrong JSON is dropped, and so is valid JSON with a wrong type. That covers a non-string
    // message type, a string or bool result, a string delay, a mixed or scalar vector, and a
    // numeric name.
    const char* not_json[] = {
        "not json",
        "[1,2]",
        R"("text")",
        R"({"ove_trin_msg_type":5})",
        R"({"ove_trin_msg_type":"acc_result","acc_result":"0"})",
        R"({"ove_trin_msg_type":"acc_result","acc_result":true})",
        R"({"ove_trin_msg_type":"acc_ping_info","global_delay":"5"})",
        R"({"ove_trin_msg_type":"acc_ping_info","global_vec_delay":[1,"2"]})",
        R"({"ove_trin_msg_type":"acc_ping_info","global_vec_delay":3})",
        R"({"ove_trin_msg_type":"acc_ping_info","node_name":7})",
    };
    // An unknown message type or a missing type is skipped without a log line.
    const char* ignored[] = {
        R"({"ove_trin_msg_type":"start_acc"})",
        R"({"ove_trin_msg_type":"something_new","acc_result":0})",
        R"({"acc_result":0})",
    };
    // Bytes after a NUL: not one message (the parser alone would stop at the
    // NUL and take the result).
    const std::string after_nul =
        std::string(R"({"ove_trin_msg_type":"acc_result","acc_result":0})") + '\0' + "tail";
    for (const char* f : not_json)
        feed(f);
    feed(after_nul);
    for (const char* f : ignored)
        feed(f);
    EXPECT_EQ(queue.size(), 0u);
    // Each dropped frame is logged once; ignored ones are not.
    std::ifstream in(logs.path() + kMainProgramLog.file_name);
    std::stringstream all;
    all << in.rdbuf();
    std::size_t count = 0;
    // Searching again from `pos + 1` counts each occurrence once and always moves forward.
    for (std::size_t pos = all.str().find("msg is not json"); pos != std::string::npos;
         pos = all.str().find("msg is not json", pos + 1))
        ++count;
    // The count is one per `not_json` entry plus one for the frame with bytes after the NUL.
    EXPECT_EQ(count, std::size(not_json) + 1);
    // The channel goes on: the next good frame is handled.
    feed(R"({"ove_trin_msg_type":"ove_trin_ok"})");
    EXPECT_TRUE(queue.take(core::WM_ENGINE_READY, 0ms));
}

TEST_F(OnMsgTest, FailedPostFreesTheRecord) {
    // After `close`, posts are refused, so the handler must free the record itself.
    queue.close();  // the window is gone
    feed(R"({"ove_trin_msg_type":"acc_ping_info","node_name":"x","global_vec_delay":[1,2,3]})");
    EXPECT_EQ(queue.size(), 0u);  // the record is freed (the leak check would see it otherwise)
    // With no poster at all, `feed` still has to return normally.
    io.set_poster(nullptr);
    feed(R"({"ove_trin_msg_type":"acc_ping_info"})");
}

// No engine was started here, so the send calls return -1, the pid is 0, and stopping reports 0.
TEST_F(OnMsgTest, WithoutEngineTheControllerRefusesToSend) {
    EXPECT_EQ(io.stop_acc(), -1);
    EXPECT_EQ(io.start_acc(0, model::GameInfo{}, {}, "", {}, {}, {}), -1);
    EXPECT_EQ(io.engine_pid(), 0);
    EXPECT_EQ(io.stop_ove_trin(), 0);
}

}  // namespace
