// Bodies and answers of the order, feedback and usage-event requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace core {

// One order of an "order_query" answer. Missing keys leave 0 or "".
struct OrderInfo {
    std::int32_t order_id = 0;
    std::int64_t create_time = 0;
    std::int64_t complete_time = 0;
    std::int32_t user_id = 0;
    std::string phone_num;
    std::int32_t goods_id = 0;
    std::string goods_describe;
    std::int64_t goods_price = 0;  // thousandths of the currency unit
    std::int64_t receipt_amount = 0;
    std::string platform;
    std::string role_id;
    std::int32_t order_state = 0;  // 1000: listed by the order window
    std::string order_result_info;
    std::int32_t pay_type = 0;

    // Reads the fourteen keys; raises a JSON type_error for an element that
    // is not an object or a number key of another type.
    static void from_json(const util::Json& j, OrderInfo& order);
};

struct OrderList {
    // Reads "order_list" (no key: no orders). True when readable; orders is
    // replaced only then.
    static bool from_json(const util::Json& payload, std::vector<OrderInfo>& orders);
};

// Payload of a successful "order_create" answer.
struct CreateOrderInfo {
    std::int32_t pay_type = -1;
    std::int32_t order_id = -1;
    std::string ali_pay_order;  // payment data handed to the page
    std::map<std::string, std::string> wei_xin_pay_info;
};

// True when readable; out is replaced only then.
bool read_create_order_response(const util::Json& payload, CreateOrderInfo& out);

// The usage event behind "client_count_event".
struct CountEvent {
    std::string event_name;
    std::string phone_num;
    std::string extern_info;
    std::int64_t extern_value = 0;

    util::Json to_json() const;
};

util::Json order_query_request_json(const std::string& phone);
util::Json order_create_request_json(const std::string& phone, std::int32_t goods_id,
                                     std::int32_t pay_type);
util::Json feed_back_request_json(const std::string& phone, const std::string& contact,
                                  const std::string& info_type, const std::string& feed_back);

}  // namespace core
