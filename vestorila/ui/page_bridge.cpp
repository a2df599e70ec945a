#include "vestorila/ui/page_bridge.h"

#include <mutex>
#include <set>

#include "utilities/util/json.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_time.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/window_messages.h"
#include "webview/bridge_rules.h"

namespace page_bridge {

namespace {

using util::Json;

constexpr const char* kNetworkError = "网络错误！";

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text into a JSON value. The JSON type's writing hook keeps valid UTF-8
// and converts anything else from the ANSI charset (the charset the service's
// texts and the settings are kept in), each undecodable byte becoming U+FFFD;
// a conversion that cannot run at all (no converter for the charset) throws,
// and the text becomes "".
void put_text(Json& j, const char* key, const std::string& text) {
    try {
        j[key] = text;
    } catch (const std::exception& e) {
        LOG_ERROR("%s cannot be converted: %s", key, e.what());
        j[key] = "";
    }
}

void log_unreadable(const std::string& text) {
    LOG_ERROR("json parse error, content:%s", util::log_text(text).c_str());
}

// Only the origin of a refused page is logged: its address may carry tokens.
std::string origin_for_log(const std::string& uri) {
    std::string o = webview::origin_text(uri);
    return o.empty() ? "no origin" : util::log_text(o);
}

void warn_clear_text_once(const webview::Origin& o) {
    static std::mutex mu;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(mu);
    if (warned.insert(o.serialize()).second) {
        LOG_WARN("service address %s is plain http: its pages get no answer from the client",
                 o.serialize().c_str());
    }
}

}  // namespace

bool is_trusted(const std::string& url, const std::vector<std::string>& configured) {
    auto origin = webview::origin_of(url);
    if (!origin)
        return false;
    bool trusted = false;
    for (const std::string& c : configured) {
        auto o = webview::origin_of(c);
        if (!o)
            continue;
        // Anyone on the path could answer for a plain-http address elsewhere
        // than this machine, and so read the login key.
        if (o->scheme == "http" && !o->is_loopback()) {
            warn_clear_text_once(*o);
            continue;
        }
        trusted = trusted || *o == *origin;
    }
    return trusted;
}

std::string create_order_answer(const core::MsgResult& result) {
    Json answer = Json::object();
    answer["msg_type"] = "create_order_ack";
    core::CreateOrderInfo info;
    if (result.io_error != 0 ||
        (result.response.error_info.error_code == 0 &&
         !core::read_create_order_response(result.response.response, info))) {
        if (result.io_error == 0)
            LOG_ERROR("order_create answer unreadable");
        answer["error_code"] = -1;
        answer["error_info"] = kNetworkError;
    } else if (result.response.error_info.error_code != 0) {
        answer["error_code"] = result.response.error_info.error_code;
        put_text(answer, "error_info", result.response.error_info.error_descripte);
    } else {
        answer["error_code"] = 0;
        put_text(answer, "result", info.ali_pay_order);
        answer["order_id"] = info.order_id;
    }
    return dump(answer);
}

void handle_call_app(const std::string& sender_uri, const std::string& main_uri,
                     const std::string& text, Services& services, const Reply& reply) {
    std::vector<std::string> configured = services.configured_urls();
    if (!is_trusted(main_uri, configured) || !is_trusted(sender_uri, configured)) {
        LOG_WARN("call_app refused: frame of %s in a page of %s",
                 origin_for_log(sender_uri).c_str(), origin_for_log(main_uri).c_str());
        return;
    }
    Json request;
    try {
        request = Json::parse(text);
    } catch (const Json::exception&) {
        log_unreadable(text);
        return;
    }
    if (!request.is_object()) {
        log_unreadable(text);
        return;
    }
    std::string msg_type;
    if (const Json* t = core::sread::find(request, "msg_type"); t != nullptr && t->is_string())
        msg_type = t->get_ref<const Json::string_t&>();

    if (msg_type == "create_order") {
        std::int32_t goods_id = 0;
        std::int32_t pay_type = 0;
        bool readable = core::sread::attempt([&] {
            core::sread::read_i32(request, "good_id", goods_id, 0);
            core::sread::read_i32(request, "pay_type", pay_type, 0);
        });
        if (!readable) {
            log_unreadable(text);
            return;
        }
        LoginState login = services.login_state();
        services.create_order(
            login.phone_num, goods_id, pay_type,
            [reply](const core::MsgResult& result) { reply(create_order_answer(result)); });
    } else if (msg_type == "get_login_info") {
        LoginState login = services.login_state();
        if (!login.logged_in)
            services.post_to_main(core::WM_NEED_LOGIN);
        ClientFields fields = services.client_fields();
        Json answer = Json::object();
        answer["msg_type"] = "get_login_info_ack";
        put_text(answer, "phone_num", login.phone_num);
        put_text(answer, "login_key", login.login_key);
        put_text(answer, "role_id", fields.role_id);
        put_text(answer, "device_id", fields.device_id);
        put_text(answer, "system_version", fields.system_version);
        put_text(answer, "platform", fields.platform);
        reply(dump(answer));
    } else if (msg_type == "heart_beat") {
        // Each beat is a service request: a page asking in a loop must not
        // start one per call.
        const std::int64_t now = util::monotonic_ms();
        if (services.last_page_beat_ms >= 0 &&
            now - services.last_page_beat_ms < kPageBeatIntervalMs)
            return;
        services.last_page_beat_ms = now;
        services.post_to_main(core::WM_HEART_BEAT_NOW);
    }
}

}  // namespace page_bridge
