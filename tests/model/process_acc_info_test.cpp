// Per-process rules and their element records: defaults, line handling,
// errors, and the written form.
#include <gtest/gtest.h>

#include <functional>

#include "model_test_util.h"
#include "utilities/model/process_acc_info.h"

using model::ProcessAccInfo;
using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

ProcessAccInfo read_rule(const std::string& text, std::uint16_t default_line = 0) {
    ProcessAccInfo rec;
    model::from_json(parse(text), rec, default_line);
    return rec;
}

TEST(ProcessAccInfo, ConstructedAndReadDefaultsDiffer) {
    const ProcessAccInfo fresh;
    EXPECT_FALSE(fresh.acc_tcp);
    EXPECT_FALSE(fresh.acc_udp);
    EXPECT_FALSE(fresh.acc_icmp);
    EXPECT_TRUE(fresh.tcp_use_dns_result_get_domain);

    const ProcessAccInfo read = read_rule("{}", 9);
    EXPECT_TRUE(read.acc_tcp);
    EXPECT_TRUE(read.acc_udp);
    EXPECT_TRUE(read.acc_icmp);
    EXPECT_FALSE(read.udp_p2p);
    EXPECT_TRUE(read.tcp_use_dns_result_get_domain);
    EXPECT_EQ(read.tcp_acc_line_type, 9);
    EXPECT_EQ(read.udp_acc_line_type, 9);
    EXPECT_EQ(read.icmp_acc_line_type, 9);
    EXPECT_TRUE(read.str_process_name.empty());
    EXPECT_TRUE(read.start_param.empty());
    EXPECT_TRUE(read.pass_domain.empty() && read.acc_domain_line.empty() &&
                read.acc_ip_line.empty() && read.acc_port_line.empty() &&
                read.tcp_port_encrypt_type.empty() && read.icmp_acc_ip.empty() &&
                read.tcp_pass_ip.empty() && read.udp_pass_ip.empty() && read.tcp_acc_ip.empty() &&
                read.udp_acc_ip.empty() && read.tcp_acc_port.empty() && read.udp_acc_port.empty() &&
                read.tcp_pass_port.empty() && read.udp_pass_port.empty());
}

TEST(ProcessAccInfo, FieldsOutTable) {
    struct Case {
        const char* json;
        std::uint16_t default_line;
        std::function<void(const ProcessAccInfo&)> check;
    };
    const Case cases[] = {
        {R"({"tcp_acc_line_type": 65537})", 0, [](auto& r) { EXPECT_EQ(r.tcp_acc_line_type, 1); }},
        {R"({"tcp_acc_line_type": -1})", 0, [](auto& r) { EXPECT_EQ(r.tcp_acc_line_type, 65535); }},
        {R"({"tcp_acc_line_type": 2.9})", 0, [](auto& r) { EXPECT_EQ(r.tcp_acc_line_type, 2); }},
        {R"({"tcp_acc_line_type": true})", 0, [](auto& r) { EXPECT_EQ(r.tcp_acc_line_type, 1); }},
        {R"({"udp_acc_line_type": -1.5, "icmp_acc_line_type": 1e300})", 0,
         [](auto& r) {
             EXPECT_EQ(r.udp_acc_line_type, 65535);
             EXPECT_EQ(r.icmp_acc_line_type, 0);
         }},
        {R"({"str_process_name": 5, "start_param": ["x"]})", 0,
         [](auto& r) {
             EXPECT_EQ(r.str_process_name, "");
             EXPECT_EQ(r.start_param, "");
         }},
        {R"({"acc_ip_line": [{"ip": "1.2.3.0", "mask": "255.255.255.0"}]})", 3,
         [](auto& r) {
             EXPECT_EQ(r.acc_ip_line,
                       (std::vector<model::IpMaskLine>{{"255.255.255.0", "1.2.3.0", 3}}));
         }},
        {R"({"acc_ip_line": [{"ip": "1.2.3.0"}]})", 0,
         [](auto& r) { EXPECT_EQ(r.acc_ip_line.at(0).line, 0); }},
        {R"({"acc_ip_line": [{"line": 70001}], "acc_port_line": [{"port": 27015}, {"line": -1}]})",
         3,
         [](auto& r) {
             EXPECT_EQ(r.acc_ip_line.at(0).line, 4465);
             EXPECT_EQ(r.acc_port_line, (std::vector<model::PortLine>{{27015, 3}, {0, 65535}}));
         }},
        {R"({"acc_ip_line": null, "acc_port_line": {}})", 3,
         [](auto& r) {
             EXPECT_TRUE(r.acc_ip_line.empty());
             EXPECT_TRUE(r.acc_port_line.empty());
         }},
        {R"({"pass_domain": [{"port": 443.7, "domain": "*.example.com"}],
             "acc_domain_line": [{"domain": "game.example", "line": 70000}]})",
         5,
         [](auto& r) {
             EXPECT_EQ(r.pass_domain, (std::vector<model::PortDomain>{{443, "*.example.com"}}));
             // A domain rule's own line is a plain 32-bit field, default 0.
             EXPECT_EQ(r.acc_domain_line,
                       (std::vector<model::PortDomainLine>{{0, "game.example", 70000}}));
         }},
        {R"({"tcp_port_encrypt_type": [{"port": 80, "encrypt_type": 2}, {}]})", 0,
         [](auto& r) {
             EXPECT_EQ(r.tcp_port_encrypt_type,
                       (std::vector<model::PortEncryptType>{{80, 2}, {0, 0}}));
         }},
        {R"({"tcp_acc_port": [1, 2.5, true, -1], "udp_pass_port": [4294967297]})", 0,
         [](auto& r) {
             EXPECT_EQ(r.tcp_acc_port, (std::vector<std::int32_t>{1, 2, 1, -1}));
             EXPECT_EQ(r.udp_pass_port, (std::vector<std::int32_t>{1}));
         }},
        {R"({"icmp_acc_ip": [{"ip": "8.8.8.8"}], "tcp_pass_ip": [{"mask": "255.0.0.0"}]})", 0,
         [](auto& r) {
             EXPECT_EQ(r.icmp_acc_ip, (std::vector<model::IpMask>{{"8.8.8.8", ""}}));
             EXPECT_EQ(r.tcp_pass_ip, (std::vector<model::IpMask>{{"", "255.0.0.0"}}));
         }},
        {R"({"acc_tcp": false, "udp_p2p": true, "tcp_use_dns_result_get_domain": false,
             "unknown_key": [1, 2]})",
         0,
         [](auto& r) {
             EXPECT_FALSE(r.acc_tcp);
             EXPECT_TRUE(r.acc_udp);
             EXPECT_TRUE(r.udp_p2p);
             EXPECT_FALSE(r.tcp_use_dns_result_get_domain);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        c.check(read_rule(c.json, c.default_line));
    }
}

TEST(ProcessAccInfo, NonFiniteLineGivesTheDefaultLine) {
    Json j = Json::object();
    j["tcp_acc_line_type"] = std::numeric_limits<double>::infinity();
    j["tcp_acc_port"] = Json::array({std::nan("")});
    ProcessAccInfo rec;
    model::from_json(j, rec, 12);
    EXPECT_EQ(rec.tcp_acc_line_type, 12);
    EXPECT_EQ(rec.tcp_acc_port, (std::vector<std::int32_t>{0}));
}

TEST(ProcessAccInfo, FaultsTable) {
    struct Case {
        const char* json;
        model_test::Fault fault;
    };
    const Case cases[] = {
        {"[]", type_error(306, "cannot use value() with array")},
        {"null", type_error(306, "cannot use value() with null")},
        {R"({"acc_tcp": 1})", type_error(302, "type must be boolean, but is number")},
        {R"({"tcp_use_dns_result_get_domain": null})",
         type_error(302, "type must be boolean, but is null")},
        {R"({"tcp_acc_line_type": "3"})", type_error(302, "type must be number, but is string")},
        {R"({"pass_domain": null})", type_error(302, "type must be array, but is null")},
        {R"({"icmp_acc_ip": {}})", type_error(302, "type must be array, but is object")},
        {R"({"tcp_acc_port": ["80"]})", type_error(302, "type must be number, but is string")},
        {R"({"acc_ip_line": "x"})",
         type_error(305, "cannot use operator[] with a numeric argument with string")},
        {R"({"acc_port_line": {"a": {}}})",
         type_error(305, "cannot use operator[] with a numeric argument with object")},
        {R"({"acc_ip_line": 4})",
         type_error(305, "cannot use operator[] with a numeric argument with number")},
        {R"({"acc_ip_line": [[]]})", type_error(306, "cannot use value() with array")},
        {R"({"acc_port_line": [{"line": "1"}]})",
         type_error(302, "type must be number, but is string")},
        {R"({"pass_domain": [5]})", type_error(306, "cannot use value() with number")},
        {R"({"tcp_port_encrypt_type": [{"encrypt_type": false}, "x"]})",
         type_error(306, "cannot use value() with string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(fault_of([&] { read_rule(c.json); }), c.fault);
    }
}

TEST(ProcessAccInfo, FieldsReadBeforeAFaultKeepTheirValues) {
    ProcessAccInfo rec;
    EXPECT_TRUE(fault_of([&] {
        model::from_json(parse(R"({"acc_tcp": false, "pass_domain": [{"port": 1}],
                                   "udp_p2p": 3})"),
                         rec);
    }));
    EXPECT_FALSE(rec.acc_tcp);
    EXPECT_TRUE(rec.acc_udp);
    EXPECT_EQ(rec.pass_domain.size(), 1u);
}

ProcessAccInfo full_rule() {
    ProcessAccInfo r;
    r.acc_tcp = true;
    r.acc_udp = false;
    r.acc_icmp = true;
    r.pass_domain = {{443, "*.cdn.example"}, {0, "update.example"}};
    r.acc_domain_line = {{80, "login.example", 2}};
    r.acc_ip_line = {{"255.255.0.0", "10.1.0.0", 7}};
    r.acc_port_line = {{3074, 0}};
    r.tcp_port_encrypt_type = {{7000, 1}};
    r.udp_p2p = true;
    r.str_process_name = "game.exe";
    r.icmp_acc_ip = {{"203.0.113.0", "255.255.255.0"}};
    r.tcp_acc_line_type = 3;
    r.udp_acc_line_type = 65535;
    r.icmp_acc_line_type = 0;
    r.tcp_pass_ip = {{"192.0.2.1", "255.255.255.255"}};
    r.udp_pass_ip = {{"198.51.100.0", "255.255.255.0"}};
    r.tcp_acc_ip = {{"1.1.1.1", "255.255.255.255"}};
    r.udp_acc_ip = {{"2.2.2.2", "255.255.255.255"}};
    r.tcp_acc_port = {80, 443};
    r.udp_acc_port = {27015};
    r.tcp_pass_port = {21};
    r.udp_pass_port = {53, -1};
    r.start_param = "-window";
    r.tcp_use_dns_result_get_domain = false;
    return r;
}

TEST(ProcessAccInfo, WrittenAndReadBackIsEqual) {
    const ProcessAccInfo rule = full_rule();
    const Json j = rule;  // through the library's ADL lookup
    EXPECT_EQ(j.size(), 24u);
    EXPECT_EQ(j.get<ProcessAccInfo>(), rule);
    // A written record starts with these keys, whatever order they were added in.
    EXPECT_EQ(
        j.dump().rfind(R"({"acc_domain_line":[{"domain":"login.example","line":2,"port":80}],)"
                       R"("acc_icmp":true,"acc_ip_line":[{"ip":"10.1.0.0","line":7,)"
                       R"("mask":"255.255.0.0"}],)",
                       0),
        0u)
        << j.dump();
}

TEST(ProcessAccInfo, ConstructedRecordIsWrittenWithEveryKey) {
    const Json j = ProcessAccInfo{};
    EXPECT_EQ(j.dump(),
              R"({"acc_domain_line":[],"acc_icmp":false,"acc_ip_line":[],"acc_port_line":[],)"
              R"("acc_tcp":false,"acc_udp":false,"icmp_acc_ip":[],"icmp_acc_line_type":0,)"
              R"("pass_domain":[],"start_param":"","str_process_name":"","tcp_acc_ip":[],)"
              R"("tcp_acc_line_type":0,"tcp_acc_port":[],"tcp_pass_ip":[],"tcp_pass_port":[],)"
              R"("tcp_port_encrypt_type":[],"tcp_use_dns_result_get_domain":true,)"
              R"("udp_acc_ip":[],"udp_acc_line_type":0,"udp_acc_port":[],"udp_p2p":false,)"
              R"("udp_pass_ip":[],"udp_pass_port":[]})");
    // Read back, the missing-key defaults do not apply: every key is there.
    EXPECT_EQ(j.get<ProcessAccInfo>(), ProcessAccInfo{});
}

TEST(ProcessAccInfo, ElementRecordsAreWrittenSorted) {
    EXPECT_EQ(Json(model::PortEncryptType{80, 3}).dump(), R"({"encrypt_type":3,"port":80})");
    EXPECT_EQ(Json(model::IpMaskLine{"255.0.0.0", "10.0.0.0", 4}).dump(),
              R"({"ip":"10.0.0.0","line":4,"mask":"255.0.0.0"})");
    EXPECT_EQ(Json(model::PortDomain{0, "a.b"}).dump(), R"({"domain":"a.b","port":0})");
    EXPECT_EQ(Json(model::PortLine{5, 6}).dump(), R"({"line":6,"port":5})");
    EXPECT_EQ(Json(model::IpMask{"1.2.3.4", "255.255.255.255"}).dump(),
              R"({"ip":"1.2.3.4","mask":"255.255.255.255"})");
}

}  // namespace
