// Feeds arbitrary bytes to the service client's answer readers: the
// envelope reader takes the bytes as the body; every payload reader takes
// them parsed as JSON. Readers may only accept or refuse: a crash, a
// sanitizer report or an escaping exception is a fault. The log masking runs
// on the same bytes; when they are JSON, the masked text must be JSON too
// and hold no value of a secret key other than "***".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "utilities/util/json.h"
#include "vestorila/core/login_info.h"
#include "vestorila/core/msgmgr_envelope.h"
#include "vestorila/core/msgmgr_mask.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/startup_info.h"

namespace {

using util::Json;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool secrets_hidden(const Json& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (core::is_secret_key(it.key())) {
                if (it.value() != Json("***"))
                    return false;
            } else if (!secrets_hidden(it.value())) {
                return false;
            }
        }
    } else if (j.is_array()) {
        for (const Json& e : j) {
            if (!secrets_hidden(e))
                return false;
        }
    }
    return true;
}

void read_payload(const Json& payload) {
    core::LoginInfo login;
    (void)core::LoginInfo::from_json(payload, login);
    core::UserInfo user;
    (void)core::UserInfo::from_json(payload, user);
    core::StartUpInfo startup;
    (void)core::StartUpInfo::from_json(payload, startup);
    std::vector<core::OrderInfo> orders;
    (void)core::OrderList::from_json(payload, orders);
    core::CreateOrderInfo order;
    (void)core::read_create_order_response(payload, order);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    core::ServiceResponse response;
    if (core::read_service_response(text, response))
        read_payload(response.response);

    // One log line: bounded, no control character, no line break.
    const std::string masked = core::loggable(text);
    check(masked.size() <= core::kLoggedBodyLimit + 32);
    for (const char c : masked)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const Json::exception&) {
        return 0;
    }
    read_payload(doc);

    Json again;
    try {
        again = Json::parse(core::mask_secrets(text));
    } catch (const Json::exception&) {
        std::abort();  // masking broke a valid document
    }
    check(secrets_hidden(again));
    return 0;
}
