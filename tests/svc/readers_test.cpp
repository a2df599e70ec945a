// The envelopes and the payload readers of every message type, without a
// network: reading rules, defaults, unreadable payloads, request texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vestorila/core/login_info.h"
#include "vestorila/core/msgmgr_envelope.h"
#include "vestorila/core/order_info.h"
#include "vestorila/core/startup_info.h"

namespace {

using core::ServiceResponse;
using util::Json;

// The expected text shows write_request_text's rules: keys in alphabetical order, no spaces, the
// request that was never set written as null, and version 1 although the test never sets it.
TEST(Envelope, RequestTextIsCompactWithSortedKeys) {
    core::ServiceRequest r;
    r.platform = "windows";
    r.system_version = "10";
    r.device_id = "dev-\xe4\xb8\xad";  // UTF-8 stays as bytes, not escaped
    r.role_id = "role";
    r.msg_type = "client_start_up";
    EXPECT_EQ(core::write_request_text(r),
              "{\"device_id\":\"dev-\xe4\xb8\xad\",\"msg_type\":\"client_start_up\","
              "\"platform\":\"windows\",\"request\":null,\"role_id\":\"role\","
              "\"system_version\":\"10\",\"version\":1}");
}

// Each row gives a body, whether read_service_response accepts it, and the fields expected after
// reading. A missing field keeps its default (version 0, code 0, text "success", level 0, empty
// msg_type). A number with a fraction is cut toward zero (2.9 gives 2, -7.5 gives -7). A boolean
// code true gives 1. A wrong-typed string field gives an empty string. A string code, a null
// version, a non-object error_info, a non-object body or broken text is refused.
TEST(Envelope, ReadingTable) {
    struct Case {
        const char* body;
        bool readable;
        std::int32_t version, code;
        const char* text;
        std::int32_t level;
        // The whole body is also the failure message of every check below, so a failing row names
        // itself.
        const char* msg_type;
    } cases[] = {
        {R"({})", true, 0, 0, "success", 0, ""},
        {R"({"version":1,"msg_type":"x","response":{"a":1}})", true, 1, 0, "success", 0, "x"},
        {R"({"error_info":{"error_code":7,"error_descripte":"no","error_level":2}})", true, 0, 7,
         "no", 2, ""},
        {R"({"version":2.9,"error_info":{"error_code":true}})", true, 2, 1, "success", 0, ""},
        {R"({"version":-2.9,"error_info":{"error_code":-7.5}})", true, -2, -7, "success", 0, ""},
        {R"({"msg_type":5})", true, 0, 0, "success", 0, ""},
        {R"({"error_info":{"error_descripte":3}})", true, 0, 0, "", 0, ""},
        {R"({"version":4294967297})", true, 1, 0, "success", 0, ""},  // wrapped, not UB
        {R"({"version":1e300})", true, 0, 0, "success", 0, ""},       // cut, wrapped
        {R"({"error_info":{"error_code":"0"}})", false, 0, 0, "", 0, ""},
        {R"({"error_info":"x"})", false, 0, 0, "", 0, ""},
        {R"({"version":null})", false, 0, 0, "", 0, ""},
        {R"([1,2])", false, 0, 0, "", 0, ""},
        {R"("text")", false, 0, 0, "", 0, ""},
        {R"({"version":1)", false, 0, 0, "", 0, ""},
        {"", false, 0, 0, "", 0, ""},
        {"<html>", false, 0, 0, "", 0, ""},
    };
    // For 4294967297 (2^32 + 1) only the low 32 bits remain, so version reads 1; the 1e300 row
    // reads 0 after being cut and wrapped.
    for (const Case& c : cases) {
        ServiceResponse r;
        // A mark that no read writes, so a refused body is shown to leave the output struct
        // exactly as it was.
        r.msg_type = "untouched";
        const bool ok = core::read_service_response(c.body, r);
        EXPECT_EQ(ok, c.readable) << c.body;
        if (!ok) {
            EXPECT_EQ(r.msg_type, "untouched") << c.body;
            continue;
        }
        // Fields are checked only for accepted bodies; for refused ones the mark above is the only
        // check.
        EXPECT_EQ(r.version, c.version) << c.body;
        EXPECT_EQ(r.error_info.error_code, c.code) << c.body;
        EXPECT_EQ(r.error_info.error_descripte, c.text) << c.body;
        EXPECT_EQ(r.error_info.error_level, c.level) << c.body;
        EXPECT_EQ(r.msg_type, c.msg_type) << c.body;
    }
}

// The response member is taken as the raw JSON value, whatever its type.
TEST(Envelope, MissingResponseIsNull) {
    ServiceResponse r;
    ASSERT_TRUE(core::read_service_response(R"({"response":[1]})", r));
    EXPECT_EQ(r.response, Json::array({1}));
    // The same r is read again: the missing response resets it to null instead of keeping the
    // earlier [1].
    ASSERT_TRUE(core::read_service_response(R"({})", r));
    EXPECT_TRUE(r.response.is_null());
}

// to_i64 cuts fractions toward zero and wraps values beyond 64 bits modulo 2^64. For example,
// 18446744073709551615 is 2^64 - 1 and gives -1, and -1.8446744073709552e19 is -2^64 and gives 0.
TEST(ReadRules, SixtyFourBitNumbersNeverOverflow) {
    using core::sread::to_i64;
    struct Case {
        const char* json;
        std::int64_t want;
    } cases[] = {
        {"12.9", 12},
        {"-12.9", -12},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"18446744073709551615", -1},  // wraps
        {"1e19", static_cast<std::int64_t>(10000000000000000000ull)},
        {"-1e19", static_cast<std::int64_t>(8446744073709551616ull)},  // 2^64 - 1e19
        {"1e300", 0},
        {"-1.8446744073709552e19", 0},
        {"-1", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_i64(Json::parse(c.json), 5), c.want) << c.json;
    // A non-finite number gives the fallback passed as the second argument, here 5, instead of a
    // wrapped value.
    EXPECT_EQ(to_i64(Json(std::numeric_limits<double>::infinity()), 5), 5);
    EXPECT_THROW(to_i64(Json(true), 0), Json::exception);
    // With the third argument true a boolean is accepted and true reads as 1; without it the
    // boolean throws like a string does.
    EXPECT_EQ(to_i64(Json(true), 0, true), 1);
    EXPECT_THROW(to_i64(Json("1"), 0), Json::exception);
}

// Unknown keys such as "other" are ignored, and the fractional server_time is cut to a whole
// number.
TEST(LoginInfoReader, KeysDefaultsAndTypes) {
    core::LoginInfo info;
    ASSERT_TRUE(core::LoginInfo::from_json(
        Json::parse(R"({"phone_num":"+8613800138000","passwd_md5":"abc","user_key":"k",
        "server_time":1700000000123.9,"user_vip_time":1800000000000,"vip_type":100,
        "heart_beat_time":60000,"last_login_time":1600000000000,"other":1})"),
        info));
    EXPECT_EQ(info.phone_num, "+8613800138000");
    EXPECT_EQ(info.passwd_md5, "abc");
    EXPECT_EQ(info.user_key, "k");
    // 1700000000123.9 is cut toward zero to 1700000000123, not rounded up.
    EXPECT_EQ(info.server_time, 1700000000123);
    EXPECT_EQ(info.user_vip_time, 1800000000000);
    EXPECT_EQ(info.vip_type, 100);
    EXPECT_EQ(info.heart_beat_time, 60000);
    EXPECT_EQ(info.last_login_time, 1600000000000);

    core::LoginInfo empty;
    // A phone_num of the wrong type is accepted and read as an empty string; only the numeric
    // fields below make the whole read fail.
    ASSERT_TRUE(core::LoginInfo::from_json(Json::parse(R"({"phone_num":1})"), empty));
    EXPECT_EQ(empty.user_key, "");
    EXPECT_EQ(empty.phone_num, "");
    EXPECT_EQ(empty.server_time, 0);

    // vip_type read as a 64-bit number, kept in 32 bits.
    ASSERT_TRUE(core::LoginInfo::from_json(Json::parse(R"({"vip_type":4294967396})"), empty));
    // 4294967396 is 2^32 + 100, and keeping the low 32 bits leaves 100.
    EXPECT_EQ(empty.vip_type, 100);

    // Each of these is refused: a non-object, a string or object where a number belongs, and a
    // boolean vip_type, which this reader does not take.
    for (const char* bad : {R"(null)", R"([])", R"({"server_time":"123"})", R"({"vip_type":true})",
                            R"({"heart_beat_time":{}})"}) {
        core::LoginInfo kept;
        // A mark showing that a refused read leaves every field of the output unchanged.
        kept.user_key = "before";
        EXPECT_FALSE(core::LoginInfo::from_json(Json::parse(bad), kept)) << bad;
        EXPECT_EQ(kept.user_key, "before") << bad;
    }
}

// Unlike the login reader, this one reads a boolean vip_type, as 1, while a boolean server_time is
// still refused.
TEST(UserInfoReader, VipTypeMayBeBoolean) {
    core::UserInfo info;
    ASSERT_TRUE(core::UserInfo::from_json(
        Json::parse(R"({"phone_num":"p","server_time":5,"user_vip_time":6,"vip_type":true,
        "heart_beat_time":7,"user_key":"ignored"})"),
        info));
    EXPECT_EQ(info.phone_num, "p");
    EXPECT_EQ(info.server_time, 5);
    EXPECT_EQ(info.user_vip_time, 6);
    EXPECT_EQ(info.vip_type, 1);
    EXPECT_EQ(info.heart_beat_time, 7);
    EXPECT_FALSE(core::UserInfo::from_json(Json::parse(R"({"server_time":true})"), info));
    // A default-built Json is null, and null is refused.
    EXPECT_FALSE(core::UserInfo::from_json(Json(), info));
}

// Nested lists are read entry by entry; missing keys take defaults and the unknown "other" is
// ignored.
TEST(StartUpReader, AdvertisementsAndUpdate) {
    core::StartUpInfo info;
    ASSERT_TRUE(core::StartUpInfo::from_json(Json::parse(R"({
        "ad_list":[{"ad_type":"main_popup_ad","ad_unit_list":[
            {"image_url":"http://h/a.png","action_type":1,"url":"https://x"},
            {"image_url":"b.png","popup_ad_show_type":0}]},
          {"ad_type":"game_acc_ad"}],
        "update_info":{"common_version":"1.0.10","common_force_update":true,
          "common_url":"https://h/p.exe","common_app_md5":"AB",
          "specific_client_version_array":["1.0.1","1.0.2"],"specific_version":"2"},
        "other":[1]})"),
                                             info));
    ASSERT_EQ(info.ad_list.size(), 2u);
    EXPECT_EQ(info.ad_list[0].ad_type, "main_popup_ad");
    ASSERT_EQ(info.ad_list[0].ad_unit_list.size(), 2u);
    EXPECT_EQ(info.ad_list[0].ad_unit_list[0].action_type, 1);
    // popup_ad_show_type defaults to 1 when absent; the second unit's explicit 0 below is kept.
    EXPECT_EQ(info.ad_list[0].ad_unit_list[0].popup_ad_show_type, 1);
    EXPECT_EQ(info.ad_list[0].ad_unit_list[1].popup_ad_show_type, 0);
    EXPECT_EQ(info.ad_list[0].ad_unit_list[1].url, "");
    // An ad without ad_unit_list reads as an empty list, not as a failure.
    EXPECT_TRUE(info.ad_list[1].ad_unit_list.empty());
    EXPECT_EQ(info.update_info.common_version, "1.0.10");
    EXPECT_TRUE(info.update_info.common_force_update);
    // specific_force_update is absent, so it stays false.
    EXPECT_FALSE(info.update_info.specific_force_update);
    EXPECT_EQ(info.update_info.specific_client_version_array,
              (std::vector<std::string>{"1.0.1", "1.0.2"}));
    EXPECT_EQ(info.update_info.specific_version, "2");

    core::StartUpInfo empty;
    // An empty object is accepted and leaves every list empty and every string empty.
    ASSERT_TRUE(core::StartUpInfo::from_json(Json::object(), empty));
    EXPECT_TRUE(empty.ad_list.empty());
    EXPECT_EQ(empty.update_info.common_version, "");

    // Here a wrong-typed string field, such as ad_type 1 or common_version 2, fails the whole
    // read, unlike phone_num in the login reader. A boolean action_type, a numeric
    // common_force_update, a non-string array entry and a string in place of an array fail too.
    for (const char* bad : {
             "null",
             R"({"ad_list":{}})",
             R"({"ad_list":[{"ad_unit_list":{}}]})",
             R"({"ad_list":[{"ad_type":1}]})",
             R"({"ad_list":[{"ad_unit_list":[{"action_type":"1"}]}]})",
             R"({"ad_list":[{"ad_unit_list":[{"action_type":true}]}]})",
             R"({"update_info":[]})",
             R"({"update_info":{"common_force_update":1}})",
             R"({"update_info":{"common_version":2}})",
             R"({"update_info":{"specific_client_version_array":[1]}})",
             R"({"ad_list":[],"update_info":{"specific_client_version_array":"1.0"}})",
         }) {
        core::StartUpInfo kept;
        // A mark showing that a refused read keeps the output as it was, even when the failure
        // comes late in the body.
        kept.update_info.common_version = "kept";
        EXPECT_FALSE(core::StartUpInfo::from_json(Json::parse(bad), kept)) << bad;
        EXPECT_EQ(kept.update_info.common_version, "kept") << bad;
    }
}

// The second entry has only a boolean order_state, so it checks both the boolean reading and the
// defaults of every other field.
TEST(OrderReaders, OrderList) {
    std::vector<core::OrderInfo> orders;
    ASSERT_TRUE(core::OrderList::from_json(Json::parse(R"({"order_list":[
        {"order_id":1,"create_time":1700000000000,"complete_time":1700000000999.7,"user_id":3,
         "phone_num":"p","goods_id":4,"goods_describe":"month","goods_price":30000,
         "receipt_amount":29000,"platform":"windows","role_id":"r","order_state":1000,
         "order_result_info":"ok","pay_type":2},
        {"order_state":true}]})"),
                                           orders));
    ASSERT_EQ(orders.size(), 2u);
    const core::OrderInfo& o = orders[0];
    EXPECT_EQ(o.order_id, 1);
    EXPECT_EQ(o.create_time, 1700000000000);
    // 1700000000999.7 is cut toward zero to 1700000000999.
    EXPECT_EQ(o.complete_time, 1700000000999);
    EXPECT_EQ(o.user_id, 3);
    EXPECT_EQ(o.phone_num, "p");
    EXPECT_EQ(o.goods_id, 4);
    EXPECT_EQ(o.goods_describe, "month");
    EXPECT_EQ(o.goods_price, 30000);
    EXPECT_EQ(o.receipt_amount, 29000);
    EXPECT_EQ(o.platform, "windows");
    EXPECT_EQ(o.role_id, "r");
    EXPECT_EQ(o.order_state, 1000);
    EXPECT_EQ(o.order_result_info, "ok");
    EXPECT_EQ(o.pay_type, 2);
    // order_state true reads as 1.
    EXPECT_EQ(orders[1].order_state, 1);
    EXPECT_EQ(orders[1].goods_price, 0);

    // An object without order_list is accepted and replaces the two earlier entries with an empty
    // list.
    ASSERT_TRUE(core::OrderList::from_json(Json::object(), orders));
    EXPECT_TRUE(orders.empty());

    for (const char* bad :
         {"null", R"({"order_list":{}})", R"({"order_list":[1]})",
          R"({"order_list":[{"create_time":true}]})", R"({"order_list":[{"goods_price":"1"}]})"}) {
        // The list holds one entry before the read; a refused read must neither clear it nor add
        // the entries read before the failure.
        std::vector<core::OrderInfo> kept(1);
        EXPECT_FALSE(core::OrderList::from_json(Json::parse(bad), kept)) << bad;
        EXPECT_EQ(kept.size(), 1u) << bad;  // no partial list
    }
}

TEST(OrderReaders, CreateOrder) {
    core::CreateOrderInfo info;
    ASSERT_TRUE(core::read_create_order_response(
        Json::parse(R"({"pay_type":1,"order_id":77,"ali_pay_order":"data",
                        "wei_xin_pay_info":{"a":"1","b":2}})"),
        info));
    EXPECT_EQ(info.pay_type, 1);
    EXPECT_EQ(info.order_id, 77);
    EXPECT_EQ(info.ali_pay_order, "data");
    // Map values that are not strings, such as "b":2, are kept with an empty string rather than
    // failing the read.
    EXPECT_EQ(info.wei_xin_pay_info, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));

    core::CreateOrderInfo defaults;
    ASSERT_TRUE(core::read_create_order_response(Json::object(), defaults));
    // order_id and pay_type default to -1 when absent, not 0.
    EXPECT_EQ(defaults.order_id, -1);
    EXPECT_EQ(defaults.pay_type, -1);
    EXPECT_EQ(defaults.ali_pay_order, "");

    for (const char* bad : {"null", R"({"wei_xin_pay_info":"x"})", R"({"order_id":"1"})"})
        EXPECT_FALSE(core::read_create_order_response(Json::parse(bad), info)) << bad;
}

// dump() writes keys in alphabetical order. The query body always carries order_id 0, and the
// create body always carries user_id 0.
TEST(RequestBodies, KeysAndTypes) {
    EXPECT_EQ(core::phone_login_request_json("+86138", "pw").dump(),
              R"({"phone_num":"+86138","user_passwd":"pw"})");
    EXPECT_EQ(core::phone_register_request_json("+86138", "pw", 123).dump(),
              R"({"check_code":123,"phone_num":"+86138","user_passwd":"pw"})");
    EXPECT_EQ(core::order_query_request_json("p").dump(), R"({"order_id":0,"phone_num":"p"})");
    EXPECT_EQ(core::order_create_request_json("p", 5, 2).dump(),
              R"({"goods_id":5,"pay_type":2,"phone_num":"p","user_id":0})");
    EXPECT_EQ(
        core::feed_back_request_json("p", "", "问题反馈", "text").dump(),
        R"({"contact_info":"","feed_back_info":"text","info_type":"问题反馈","phone_num":"p"})");
    core::CountEvent e{"acc_game", "p", "GameArea", 0};
    EXPECT_EQ(
        e.to_json().dump(),
        R"({"event_name":"acc_game","extern_info":"GameArea","extern_value":0,"phone_num":"p"})");
    e.extern_value = 9007199254740993;  // beyond a double's exact range
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so finding the
    // exact digits shows the value stays an integer.
    EXPECT_NE(e.to_json().dump().find("9007199254740993"), std::string::npos);
}

}  // namespace
