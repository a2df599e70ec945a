#include "vestorila/core/msgmgr.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "utilities/util/code_convert.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/msgmgr_mask.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/user_session_mgr.h"

namespace core {

void ignore_msg_result(MsgResult) {}

bool post_msg_result(const MsgResult& result, std::uint32_t message) {
    return post_to_window(result.tag, message, 0, std::make_unique<MsgResultPayload>(result));
}

MsgCallback post_result_to(std::uint32_t message) {
    return [message](MsgResult result) { post_msg_result(result, message); };
}

struct MsgMgr::PostContext {
    std::string url;
    std::string body;
    http::Settings timeout;
    std::intptr_t tag = 0;
    MsgCallback callback;
    std::uint64_t answer_max = kAnswerBodyLimit;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    const char* until_name = nullptr;
};

std::uint64_t answer_bytes_max(const std::string& msg_type) {
    static const std::map<std::string, std::uint64_t> bounds = {
        {"phone_num_login", kAccountAnswerBytesMax},
        {"phone_num_md5_login", kAccountAnswerBytesMax},
        {"phone_num_register", kAccountAnswerBytesMax},
        {"phone_num_modify_passwd", kAccountAnswerBytesMax},
        {"send_phone_check_code", kAccountAnswerBytesMax},
        {"client_heart_beat", kAccountAnswerBytesMax},
        {"client_count_event", kAccountAnswerBytesMax},
        {"user_feed_back", kAccountAnswerBytesMax},
        {"order_create", kOrderCreateAnswerBytesMax},
        {"order_query", kOrderQueryAnswerBytesMax},
        {"client_start_up", kStartUpAnswerBytesMax},
    };
    const auto it = bounds.find(msg_type);
    return it != bounds.end() ? it->second : kAnswerBodyLimit;
}

MsgMgr& MsgMgr::instance() {
    static MsgMgr* mgr = new MsgMgr();  // never destroyed: request threads may outlive main
    return *mgr;
}

void MsgMgr::set_common_info(const std::string& platform, const std::string& system_version,
                             const std::string& device_id, const std::string& role_id,
                             const std::string& api_url) {
    std::lock_guard<std::mutex> lock(mu_);
    platform_ = platform;
    system_version_ = system_version;
    device_id_ = device_id;
    role_id_ = role_id;
    api_url_ = api_url;
}

void MsgMgr::set_common_info(const std::string& platform, const std::string& system_version,
                             const std::string& device_id, const std::string& role_id,
                             const AccountUrlSource& account_url) {
    set_common_info(platform, system_version, device_id, role_id, account_url.account_url());
}

std::string MsgMgr::platform() const {
    std::lock_guard<std::mutex> lock(mu_);
    return platform_;
}
std::string MsgMgr::system_version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return system_version_;
}
std::string MsgMgr::device_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return device_id_;
}
std::string MsgMgr::role_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return role_id_;
}
std::string MsgMgr::api_url() const {
    const AccountUrlSource* source = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!api_url_.empty() || url_source_ == nullptr)
            return api_url_;
        source = url_source_;
    }
    return source->account_url();
}

void MsgMgr::set_default_account_url_source(const AccountUrlSource* source) {
    std::lock_guard<std::mutex> lock(mu_);
    url_source_ = source;
}

ServiceRequest MsgMgr::make_request(const util::Json& request, const std::string& msg_type) const {
    ServiceRequest r;
    {
        std::lock_guard<std::mutex> lock(mu_);
        r.version = version();
        r.platform = platform_;
        r.system_version = system_version_;
        r.device_id = device_id_;
        r.role_id = role_id_;
    }
    r.msg_type = msg_type;
    r.request = request;
    return r;
}

namespace {

// Asynchronous request threads still running (they are detached). Never
// destroyed: a detached thread may still end after the process's static
// objects are gone.
struct PostsRunning {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

PostsRunning& posts() {
    static PostsRunning* state = new PostsRunning;
    return *state;
}

void post_started() {
    std::lock_guard<std::mutex> lock(posts().mutex);
    ++posts().running;
}

void post_ended() {
    PostsRunning& p = posts();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (--p.running == 0)
        p.done.notify_all();
}

// Performs one request, keeping the body of a 200 answer. Any answer, of
// whatever status, is read to the request's answer_bytes_max at most. On failure
// error_text says why, and unanswered whether it was for want of the
// service (no whole answer, or a 5xx status).
http::Outcome fetch_answer(const http::Request& request, const http::Settings& timeout,
                           std::string& answer, std::string& error_text, bool& unanswered) {
    int status = 0;
    bool too_big = false;
    std::size_t received = 0;
    const std::uint64_t limit = request.answer_bytes_max;
    http::Outcome outcome = http::perform(
        request, timeout,
        [&](int s) {
            status = s;
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (size > limit - received) {
                too_big = true;
                return false;
            }
            received += size;
            if (status == 200)
                answer.append(data, size);
            return true;
        });
    error_text = outcome.error_text;
    unanswered = !too_big && (!outcome.ok || outcome.status >= 500);
    if (too_big)
        error_text = "answer longer than " + std::to_string(limit) + " bytes";
    else if (outcome.ok && outcome.status != 200)
        error_text = "status " + std::to_string(outcome.status);
    return outcome;
}

}  // namespace

bool MsgMgr::wait_requests_done(int timeout_ms) {
    PostsRunning& p = posts();
    std::unique_lock<std::mutex> lock(p.mutex);
    return p.done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&p] { return p.running == 0; });
}

MsgResult MsgMgr::iPostData(const util::Json& request, std::intptr_t tag, MsgCallback callback,
                            const http::Settings& timeout, const std::string& url,
                            const std::string& msg_type,
                            std::chrono::steady_clock::time_point until, const char* until_name) {
    MsgResult result;
    result.tag = tag;
    std::string text;
    try {
        text = write_request_text(make_request(request, msg_type));
    } catch (const std::exception& e) {
        LOG_ERROR("request text error: %s msg_type:%s", util::log_text(e.what()).c_str(),
                  msg_type.c_str());
        result.io_error = -1;
        if (callback)
            callback(result);
        return result;
    }
    const std::uint64_t answer_max = answer_bytes_max(msg_type);
    if (!callback) {
        const http::DeadlineScope bound(until, until_name);
        return iHttpPost(tag, nullptr, timeout, url, text, answer_max);
    }

    auto* context = new PostContext{url,      std::move(text), timeout, tag,
                                    callback, answer_max,      until,   until_name};
    post_started();
    try {
        std::thread(&MsgMgr::post_thread, context).detach();
    } catch (const std::system_error& e) {
        post_ended();
        delete context;
        LOG_ERROR("Create tcp_listen_thread error, error()=%d", e.code().value());
        result.io_error = -1;
        callback(result);
    }
    return result;
}

void MsgMgr::post_thread(PostContext* context) {
    {
        std::unique_ptr<PostContext> owned(context);
        const http::DeadlineScope bound(owned->until, owned->until_name);
        (void)instance().iHttpPost(owned->tag, owned->callback, owned->timeout, owned->url,
                                   owned->body, owned->answer_max);
    }
    post_ended();
}

MsgResult MsgMgr::iHttpPost(std::intptr_t tag, const MsgCallback& callback,
                            const http::Settings& timeout, const std::string& url,
                            const std::string& body, std::uint64_t answer_max) {
    MsgResult result;
    result.tag = tag;

    std::string answer;
    std::string error_text;
    const http::Outcome outcome =
        fetch_answer(http::Request{"POST", url, body, /*secure_only=*/true, answer_max}, timeout,
                     answer, error_text, result.unanswered);

    const std::string shown_url = util::log_text(url);
    if (outcome.ok && outcome.status == 200) {
        const std::string logged_body = loggable(answer);
        LOG_INFO("status:%d errorinfo:%s body:%s  strUrl:%s", outcome.status,
                 outcome.error_text.c_str(), logged_body.c_str(), shown_url.c_str());
        if (read_service_response(answer, result.response)) {
            if (result.response.error_info.error_code != 0)
                LOG_ERROR("io error:%s strUrl:%s req:%s",
                          util::log_text(result.response.error_info.error_descripte).c_str(),
                          shown_url.c_str(), loggable(body).c_str());
        } else {
            result.io_error = -1;
            LOG_ERROR("server resp format error, body:%s  strUrl:%s req:%s", logged_body.c_str(),
                      shown_url.c_str(), loggable(body).c_str());
        }
    } else {
        LOG_ERROR("req:%s strUrl:%s errorinfo:%s ", loggable(body).c_str(), shown_url.c_str(),
                  error_text.c_str());
        result.io_error = -1;
    }
    if (callback)
        callback(result);
    return result;
}

MsgResult MsgMgr::iHttpGet(std::intptr_t tag, const std::string& url, const http::Settings& timeout,
                           std::uint64_t answer_max) {
    MsgResult result;
    result.tag = tag;
    std::string answer;
    std::string error_text;
    // What it fetches (the notice list) comes from the service: https only,
    // plain http only to this machine.
    const http::Outcome outcome =
        fetch_answer(http::Request{"GET", url, "", /*secure_only=*/true, answer_max}, timeout,
                     answer, error_text, result.unanswered);
    if (outcome.ok && outcome.status == 200) {
        LOG_INFO("status:%d errorinfo:%s body:%s  strUrl:%s", outcome.status,
                 outcome.error_text.c_str(), loggable(answer).c_str(), util::log_text(url).c_str());
        result.raw_body = std::move(answer);
    } else {
        LOG_ERROR("strUrl:%s errorinfo:%s ", util::log_text(url).c_str(), error_text.c_str());
        result.io_error = -1;
    }
    return result;
}

MsgResult MsgMgr::send(const std::function<util::Json()>& body, std::intptr_t tag,
                       MsgCallback callback, const std::string& msg_type,
                       std::chrono::steady_clock::time_point until, const char* until_name) {
    util::Json request;
    try {
        request = body();
    } catch (const std::exception& e) {
        LOG_ERROR("request text error: %s msg_type:%s", util::log_text(e.what()).c_str(),
                  msg_type.c_str());
        MsgResult result;
        result.tag = tag;
        result.io_error = -1;
        if (callback)
            callback(result);
        return result;
    }
    return iPostData(request, tag, std::move(callback), timeout(), api_url(), msg_type, until,
                     until_name);
}

MsgResult MsgMgr::phone_num_login(std::u16string_view phone, std::u16string_view passwd,
                                  std::intptr_t tag, MsgCallback callback) {
    return send(
        [&] {
            return phone_login_request_json(util::wide_to_oem(phone), util::wide_to_oem(passwd));
        },
        tag, std::move(callback), "phone_num_login");
}

MsgResult MsgMgr::phone_num_md5_login(std::u16string_view phone, std::u16string_view passwd_md5,
                                      std::intptr_t tag, MsgCallback callback) {
    return send(
        [&] {
            return phone_login_request_json(util::wide_to_oem(phone),
                                            util::wide_to_oem(passwd_md5));
        },
        tag, std::move(callback), "phone_num_md5_login");
}

MsgResult MsgMgr::phone_num_register(std::u16string_view phone, std::u16string_view passwd,
                                     std::int32_t check_code, std::intptr_t tag,
                                     MsgCallback callback) {
    return send(
        [&] {
            return phone_register_request_json(util::wide_to_oem(phone), util::wide_to_oem(passwd),
                                               check_code);
        },
        tag, std::move(callback), "phone_num_register");
}

MsgResult MsgMgr::phone_num_modify_passwd(std::u16string_view phone, std::u16string_view passwd,
                                          std::int32_t check_code, std::intptr_t tag,
                                          MsgCallback callback) {
    return send(
        [&] {
            return phone_register_request_json(util::wide_to_oem(phone), util::wide_to_oem(passwd),
                                               check_code);
        },
        tag, std::move(callback), "phone_num_modify_passwd");
}

MsgResult MsgMgr::send_phone_check_code(std::u16string_view phone, std::intptr_t tag,
                                        MsgCallback callback) {
    return send(
        [&] {
            util::Json j = util::Json::object();
            j["phone_num"] = util::wide_to_oem(phone);
            return j;
        },
        tag, std::move(callback), "send_phone_check_code");
}

MsgResult MsgMgr::client_heart_beat(const std::string& phone, std::intptr_t tag,
                                    MsgCallback callback, std::chrono::milliseconds within) {
    const auto until = within.count() > 0 ? std::chrono::steady_clock::now() + within
                                          : std::chrono::steady_clock::time_point::max();
    return send(
        [&] {
            util::Json j = util::Json::object();
            j["phone_num"] = phone;
            return j;
        },
        tag, std::move(callback), "client_heart_beat", until, "the heart beat's period");
}

MsgResult MsgMgr::order_query(std::u16string_view phone, std::intptr_t tag, MsgCallback callback) {
    return send([&] { return order_query_request_json(util::wide_to_oem(phone)); }, tag,
                std::move(callback), "order_query");
}

MsgResult MsgMgr::order_create(const std::string& phone, std::int32_t goods_id,
                               std::int32_t pay_type, std::intptr_t tag, MsgCallback callback) {
    if (!UserSessionMgr::instance().is_login()) {
        LOG_ERROR("order_create refused: nobody is signed in");
        MsgResult result;
        result.tag = tag;
        result.io_error = -1;
        if (callback)
            callback(result);
        return result;
    }
    return send([&] { return order_create_request_json(phone, goods_id, pay_type); }, tag,
                std::move(callback), "order_create");
}

MsgResult MsgMgr::user_feed_back(const std::string& phone, const std::string& contact,
                                 const std::string& info_type, const std::string& feed_back,
                                 std::intptr_t tag, MsgCallback callback) {
    return send([&] { return feed_back_request_json(phone, contact, info_type, feed_back); }, tag,
                std::move(callback), "user_feed_back");
}

MsgResult MsgMgr::client_count_event(std::int64_t extern_value, std::intptr_t tag,
                                     MsgCallback callback, std::u16string_view phone,
                                     std::u16string_view event_name,
                                     std::u16string_view extern_info) {
    return send(
        [&] {
            CountEvent e;
            e.event_name = util::wide_to_oem(event_name);
            e.phone_num = util::wide_to_oem(phone);
            e.extern_info = util::wide_to_oem(extern_info);
            e.extern_value = extern_value;
            return e.to_json();
        },
        tag, std::move(callback), "client_count_event");
}

}  // namespace core
