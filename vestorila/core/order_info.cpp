/*
 * Reads order answers into plain structs and builds the JSON bodies of the order, feedback and
 * usage-event requests. The readers run inside attempt and fill a local value. That value replaces
 * the caller's only once the whole payload has been read. Missing keys take the defaults passed to
 * the sread readers.
 */
#include "vestorila/core/order_info.h"

#include "utilities/model/json_read.h"
#include "vestorila/core/msgmgr_envelope.h"

namespace core {

using namespace sread;

// Every key is optional: a missing one takes the default given as the last argument, which matches
// the struct's own initial value.
void OrderInfo::from_json(const util::Json& j, OrderInfo& o) {
    require_object(j);
    read_i32(j, "order_id", o.order_id, 0);
    read_i64(j, "create_time", o.create_time, 0);
    read_i64(j, "complete_time", o.complete_time, 0);
    read_i32(j, "user_id", o.user_id, 0);
    read_text(j, "phone_num", o.phone_num, "");
    read_i32(j, "goods_id", o.goods_id, 0);
    read_text(j, "goods_describe", o.goods_describe, "");
    read_i64(j, "goods_price", o.goods_price, 0);
    read_i64(j, "receipt_amount", o.receipt_amount, 0);
    read_text(j, "platform", o.platform, "");
    read_text(j, "role_id", o.role_id, "");
    read_i32(j, "order_state", o.order_state, 0);
    read_text(j, "order_result_info", o.order_result_info, "");
    read_i32(j, "pay_type", o.pay_type, 0);
}

bool OrderList::from_json(const util::Json& payload, std::vector<OrderInfo>& orders) {
    return attempt([&] {
        std::vector<OrderInfo> list;
        // With no order_list key the list stays empty, and that empty list still replaces orders.
        if (const util::Json* v = find(payload, "order_list"))
            list = model::jr::to_list<OrderInfo>(
                *v, [](const util::Json& e, OrderInfo& o) { OrderInfo::from_json(e, o); });
        // Assigned only after every element was read, so a failure part way leaves orders as it
        // was.
        orders = std::move(list);
    });
}

bool read_create_order_response(const util::Json& payload, CreateOrderInfo& out) {
    return attempt([&] {
        CreateOrderInfo info;
        require_object(payload);
        // The -1 defaults differ from OrderInfo's 0, so an answer without pay_type or order_id
        // reads as -1.
        read_i32(payload, "pay_type", info.pay_type, -1);
        read_i32(payload, "order_id", info.order_id, -1);
        read_text(payload, "ali_pay_order", info.ali_pay_order, "");
        // A present wei_xin_pay_info must be an object. Each key passes through util::utf8_to_oem
        // and each value through to_text before it is stored.
        if (const util::Json* wx = find(payload, "wei_xin_pay_info")) {
            require_object(*wx);
            for (auto it = wx->begin(); it != wx->end(); ++it)
                info.wei_xin_pay_info[util::utf8_to_oem(it.key())] = model::jr::to_text(it.value());
        }
        out = std::move(info);
    });
}

util::Json CountEvent::to_json() const {
    util::Json j = util::Json::object();
    j["event_name"] = event_name;
    j["phone_num"] = phone_num;
    j["extern_info"] = extern_info;
    j["extern_value"] = extern_value;
    return j;
}

util::Json order_query_request_json(const std::string& phone) {
    util::Json j = util::Json::object();
    // Always sent as 0; only the phone number varies in this body.
    j["order_id"] = 0;
    j["phone_num"] = phone;
    return j;
}

util::Json order_create_request_json(const std::string& phone, std::int32_t goods_id,
                                     std::int32_t pay_type) {
    util::Json j = util::Json::object();
    j["goods_id"] = goods_id;
    // user_id is always 0 here; goods, phone and pay type come from the caller.
    j["user_id"] = 0;
    j["phone_num"] = phone;
    j["pay_type"] = pay_type;
    return j;
}

util::Json feed_back_request_json(const std::string& phone, const std::string& contact,
                                  const std::string& info_type, const std::string& feed_back) {
    util::Json j = util::Json::object();
    j["phone_num"] = phone;
    j["contact_info"] = contact;
    j["feed_back_info"] = feed_back;
    j["info_type"] = info_type;
    return j;
}

}  // namespace core
