// The program's side of the page bridge: what a trusted page may ask with
// call_app, and the answers it gets through call_js.
//
// A request is judged by two addresses the page module reports: the calling
// frame's own document (or the origin that it inherits) and the main
// frame's. Both must have an origin of the product configuration's service
// addresses. Requests ("create_order", "get_login_info", "heart_beat") and
// answers ("create_order_ack", "get_login_info_ack") are compact JSON
// objects, keys in ascending order, text as raw UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vestorila/core/msgmgr_envelope.h"

namespace page_bridge {

// The signed-in user's fields, read together under the session's lock.
struct LoginState {
    bool logged_in = false;
    std::string phone_num;
    std::string login_key;
};

// The common request fields of the service client.
struct ClientFields {
    std::string role_id;
    std::string device_id;
    std::string system_version;
    std::string platform;
};

// What the bridge uses of the program.
class Services {
public:
    virtual ~Services() = default;
    // The service addresses of the product configuration.
    virtual std::vector<std::string> configured_urls() = 0;
    virtual LoginState login_state() = 0;
    virtual ClientFields client_fields() = 0;
    // Starts the "order_create" request; done receives its result later, on
    // the interface thread.
    virtual void create_order(const std::string& phone, std::int32_t goods_id,
                              std::int32_t pay_type,
                              std::function<void(const core::MsgResult&)> done) = 0;
    // Posts a message without parameters to the main window.
    virtual void post_to_main(std::uint32_t message) = 0;

    // When pages last had a heart beat started (monotonic ms): pages start
    // one at most every kPageBeatIntervalMs, however often they ask.
    std::int64_t last_page_beat_ms = -1;
};

inline constexpr std::int64_t kPageBeatIntervalMs = 10000;

// The program's services: the session, the service client, the product
// configuration and the main window.
Services& program_services();
// The services the web views' bridge uses: the program's unless others were
// set (null: the program's again).
Services& active_services();
void set_active_services(Services* services);

// Sends an answer text to the page that asked (dropped when it has gone).
using Reply = std::function<void(const std::string& answer)>;

// True when url's origin is one of those of configured (an empty or
// origin-less address matches nothing). A configured plain-http origin is
// trusted only on this machine (loopback); elsewhere it matches nothing and
// is logged once at warning.
bool is_trusted(const std::string& url, const std::vector<std::string>& configured);

// Handles one "call_app" text from a frame at sender_uri in a page whose
// main frame is at main_uri. Untrusted pages and frames, texts that are not a
// JSON object, and unknown requests get no answer.
void handle_call_app(const std::string& sender_uri, const std::string& main_uri,
                     const std::string& text, Services& services, const Reply& reply);

// The "create_order_ack" text for a request's result.
std::string create_order_answer(const core::MsgResult& result);

}  // namespace page_bridge
