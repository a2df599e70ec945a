// The client of the service's HTTP(S) API. Every exchange is one POST of a
// JSON request envelope to the API address (the product configuration's
// `account_url`); the answer is a response envelope whose payload each
// message type reads with its own reader (login_info.h, startup_info.h,
// order_info.h). Requests run synchronously (no callback) or on a thread of
// their own, whose callback receives the result on that thread; callbacks
// never touch windows: post_result_to posts a heap copy to the window named
// by the request's tag.
//
// Log lines never hold a secret (msgmgr_mask.h) and show at most 4 KiB of
// a request or an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utilities/util/json.h"
#include "vestorila/core/account_url_source.h"
#include "vestorila/core/http_client.h"
#include "vestorila/core/message_post.h"
#include "vestorila/core/msgmgr_envelope.h"
#include "vestorila/core/window_post.h"

namespace core {

// Receives the result of an asynchronous request, by value, on the request's
// own thread.
using MsgCallback = std::function<void(MsgResult)>;

// A callback that drops its result (usage events).
void ignore_msg_result(MsgResult result);

// The heap record posted with a request's result; the window frees it.
struct MsgResultPayload : MessagePayload {
    explicit MsgResultPayload(MsgResult r) : result(std::move(r)) {}
    MsgResult result;
};

// Posts a heap copy of the result, with message and parameter 0, to the
// window whose handle is the result's tag. False when the window is gone:
// the copy has then been freed and nothing is posted.
bool post_msg_result(const MsgResult& result, std::uint32_t message);
// A callback doing post_msg_result with message.
MsgCallback post_result_to(std::uint32_t message);

// Longest answer body kept; a longer one is a transport failure.
inline constexpr std::size_t kAnswerBodyLimit = 4u << 20;

// Each request's answer is bounded by what its payload can hold, which also
// bounds how long the answer may take (http_client.h: one period plus the
// bound at 16 KiB/s), so a small answer that trickles is not waited on for
// minutes. A longer answer is a transport failure like any other.
//   - account fields (the sign-ins, registration, password change, check
//     codes, the heart beat) and the bare acknowledgements of usage events
//     and feedback: a few hundred bytes;
inline constexpr std::uint64_t kAccountAnswerBytesMax = 16u << 10;
//   - an order's payment data ("order_create") and the notice list (six
//     titles, links and dates): a few KiB;
inline constexpr std::uint64_t kOrderCreateAnswerBytesMax = 64u << 10;
inline constexpr std::uint64_t kNoticeAnswerBytesMax = 64u << 10;
//   - the start-up data (the advertisement groups and the update record) and
//     the user's order list: tens of KiB.
inline constexpr std::uint64_t kStartUpAnswerBytesMax = 128u << 10;
inline constexpr std::uint64_t kOrderQueryAnswerBytesMax = 128u << 10;

// The answer bound of a message type; kAnswerBodyLimit for a type not listed.
std::uint64_t answer_bytes_max(const std::string& msg_type);

class MsgMgr {
public:
    static MsgMgr& instance();

    // Waits up to timeout_ms until no asynchronous request thread runs any
    // more; true when none does. For an orderly end of the process (and of a
    // test) while requests may still be closing their connections.
    static bool wait_requests_done(int timeout_ms);

    // The common request fields and the API address, stored unchanged.
    void set_common_info(const std::string& platform, const std::string& system_version,
                         const std::string& device_id, const std::string& role_id,
                         const std::string& api_url);
    // The same, the API address taken from the product configuration.
    void set_common_info(const std::string& platform, const std::string& system_version,
                         const std::string& device_id, const std::string& role_id,
                         const AccountUrlSource& account_url);

    std::int32_t version() const { return 1; }
    std::string platform() const;
    std::string system_version() const;
    std::string device_id() const;
    std::string role_id() const;
    // The address set by set_common_info; while none is set, the default
    // source's account_url (the process-wide configuration registers itself).
    std::string api_url() const;
    void set_default_account_url_source(const AccountUrlSource* source);

    // The connect and read time-outs of every request (http_client.h).
    static http::Settings timeout() { return http::settings(); }

    ServiceRequest make_request(const util::Json& request, const std::string& msg_type) const;

    // Sends the envelope of request/msg_type to url. No callback: waits for
    // the exchange and returns its result. With a callback: returns at once
    // (io_error 0) and hands the result to the callback on a new thread; when
    // that thread cannot start, the callback gets io_error -1 on this thread
    // and the same is returned.
    // The answer is bounded by answer_bytes_max(msg_type). The whole
    // exchange ends at `until` at the latest (a heart beat's period), logged
    // as ended by until_name.
    MsgResult iPostData(
        const util::Json& request, std::intptr_t tag, MsgCallback callback,
        const http::Settings& timeout, const std::string& url, const std::string& msg_type,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
        const char* until_name = nullptr);

    // One POST of body (a JSON text), its answer at most answer_max bytes;
    // the callback, when given, receives a copy of the result before this
    // returns. Plain "http" is refused unless the host is loopback.
    MsgResult iHttpPost(std::intptr_t tag, const MsgCallback& callback,
                        const http::Settings& timeout, const std::string& url,
                        const std::string& body, std::uint64_t answer_max = kAnswerBodyLimit);

    // One GET, https only (plain http only when the host is loopback), its
    // answer at most answer_max bytes; on status 200 the body is in
    // raw_body, unread.
    MsgResult iHttpGet(std::intptr_t tag, const std::string& url, const http::Settings& timeout,
                       std::uint64_t answer_max = kAnswerBodyLimit);

    // Account requests; UTF-16 inputs are converted to the OEM charset.
    MsgResult phone_num_login(std::u16string_view phone, std::u16string_view passwd,
                              std::intptr_t tag, MsgCallback callback);
    MsgResult phone_num_md5_login(std::u16string_view phone, std::u16string_view passwd_md5,
                                  std::intptr_t tag, MsgCallback callback);
    MsgResult phone_num_register(std::u16string_view phone, std::u16string_view passwd,
                                 std::int32_t check_code, std::intptr_t tag, MsgCallback callback);
    MsgResult phone_num_modify_passwd(std::u16string_view phone, std::u16string_view passwd,
                                      std::int32_t check_code, std::intptr_t tag,
                                      MsgCallback callback);
    MsgResult send_phone_check_code(std::u16string_view phone, std::intptr_t tag,
                                    MsgCallback callback);
    // The beat ends `within` after it is sent at the latest (0: only its
    // own bounds), so that one whose answer trickles is over before the
    // next beat falls due.
    MsgResult client_heart_beat(const std::string& phone, std::intptr_t tag, MsgCallback callback,
                                std::chrono::milliseconds within = std::chrono::milliseconds(0));

    // Order, feedback and usage-event requests.
    MsgResult order_query(std::u16string_view phone, std::intptr_t tag, MsgCallback callback);
    // Refused (io_error -1, nothing sent) while nobody is signed in.
    MsgResult order_create(const std::string& phone, std::int32_t goods_id, std::int32_t pay_type,
                           std::intptr_t tag, MsgCallback callback);
    MsgResult user_feed_back(const std::string& phone, const std::string& contact,
                             const std::string& info_type, const std::string& feed_back,
                             std::intptr_t tag, MsgCallback callback);
    MsgResult client_count_event(std::int64_t extern_value, std::intptr_t tag, MsgCallback callback,
                                 std::u16string_view phone, std::u16string_view event_name,
                                 std::u16string_view extern_info);

    struct PostContext;  // one asynchronous request

private:
    MsgMgr() = default;
    static void post_thread(PostContext* context);
    // Builds the body (which may raise a conversion error) and sends it.
    MsgResult send(
        const std::function<util::Json()>& body, std::intptr_t tag, MsgCallback callback,
        const std::string& msg_type,
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
        const char* until_name = nullptr);

    mutable std::mutex mu_;  // guards the texts below
    std::string platform_ = "windows";
    std::string system_version_;
    std::string device_id_;
    std::string role_id_;
    std::string api_url_;
    const AccountUrlSource* url_source_ = nullptr;
};

}  // namespace core
