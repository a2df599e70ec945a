#include "utilities/model/process_acc_info.h"

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

namespace {

// The elements of acc_ip_line and acc_port_line: a null or an empty object
// adds nothing; any other value that is not an array fails on its first
// element with type_error 305.
template <typename ReadElem>
void append_line_elements(const Json& v, ReadElem&& read_elem) {
    const std::size_t count = v.size();
    for (std::size_t i = 0; i < count; ++i)
        read_elem(v[i]);
}

}  // namespace

void from_json(const Json& j, IpMask& rec) {
    jr::read_text(j, "ip", rec.ip, {});
    jr::read_text(j, "mask", rec.mask, {});
}

void from_json(const Json& j, PortDomain& rec) {
    jr::read_int<std::int32_t>(j, "port", rec.port, 0);
    jr::read_text(j, "domain", rec.domain, {});
}

void from_json(const Json& j, PortDomainLine& rec) {
    jr::read_int<std::int32_t>(j, "port", rec.port, 0);
    jr::read_text(j, "domain", rec.domain, {});
    jr::read_int<std::int32_t>(j, "line", rec.line, 0);
}

void from_json(const Json& j, PortEncryptType& rec) {
    jr::read_int<std::int32_t>(j, "port", rec.port, 0);
    jr::read_int<std::int32_t>(j, "encrypt_type", rec.encrypt_type, 0);
}

void from_json(const Json& j, ProcessAccInfo& rec, std::uint16_t default_line) {
    auto read_line = [&](const Json& obj, const char* key, std::int32_t& field) {
        std::uint16_t line = default_line;
        jr::read_int<std::uint16_t>(obj, key, line, default_line);
        field = line;
    };
    auto read_record = [](const Json& e, auto& r) { from_json(e, r); };

    jr::read_bool(j, "acc_tcp", rec.acc_tcp, true);
    jr::read_bool(j, "acc_udp", rec.acc_udp, true);
    jr::read_bool(j, "acc_icmp", rec.acc_icmp, true);
    jr::read_list_keep(j, "pass_domain", rec.pass_domain, read_record);
    jr::read_list_keep(j, "acc_domain_line", rec.acc_domain_line, read_record);
    if (const Json* v = jr::find(j, "acc_ip_line")) {
        append_line_elements(*v, [&](const Json& e) {
            IpMaskLine item;
            jr::read_text(e, "ip", item.ip, {});
            read_line(e, "line", item.line);
            jr::read_text(e, "mask", item.mask, {});
            rec.acc_ip_line.push_back(std::move(item));
        });
    }
    if (const Json* v = jr::find(j, "acc_port_line")) {
        append_line_elements(*v, [&](const Json& e) {
            PortLine item;
            jr::read_int<std::int32_t>(e, "port", item.port, 0);
            read_line(e, "line", item.line);
            rec.acc_port_line.push_back(item);
        });
    }
    jr::read_list(j, "tcp_port_encrypt_type", rec.tcp_port_encrypt_type, read_record);
    jr::read_bool(j, "udp_p2p", rec.udp_p2p, false);
    jr::read_text(j, "str_process_name", rec.str_process_name, {});
    jr::read_list(j, "icmp_acc_ip", rec.icmp_acc_ip, read_record);
    read_line(j, "tcp_acc_line_type", rec.tcp_acc_line_type);
    read_line(j, "udp_acc_line_type", rec.udp_acc_line_type);
    read_line(j, "icmp_acc_line_type", rec.icmp_acc_line_type);
    jr::read_list(j, "tcp_pass_ip", rec.tcp_pass_ip, read_record);
    jr::read_list(j, "udp_pass_ip", rec.udp_pass_ip, read_record);
    jr::read_list(j, "tcp_acc_ip", rec.tcp_acc_ip, read_record);
    jr::read_list(j, "udp_acc_ip", rec.udp_acc_ip, read_record);
    jr::read_int_list(j, "tcp_acc_port", rec.tcp_acc_port);
    jr::read_int_list(j, "udp_acc_port", rec.udp_acc_port);
    jr::read_int_list(j, "tcp_pass_port", rec.tcp_pass_port);
    jr::read_int_list(j, "udp_pass_port", rec.udp_pass_port);
    jr::read_text(j, "start_param", rec.start_param, {});
    jr::read_bool_keep(j, "tcp_use_dns_result_get_domain", rec.tcp_use_dns_result_get_domain);
}

void to_json(Json& j, const IpMask& rec) {
    j = Json::object();
    j["ip"] = rec.ip;
    j["mask"] = rec.mask;
}

void to_json(Json& j, const PortDomain& rec) {
    j = Json::object();
    j["port"] = rec.port;
    j["domain"] = rec.domain;
}

void to_json(Json& j, const PortDomainLine& rec) {
    j = Json::object();
    j["port"] = rec.port;
    j["domain"] = rec.domain;
    j["line"] = rec.line;
}

void to_json(Json& j, const IpMaskLine& rec) {
    j = Json::object();
    j["mask"] = rec.mask;
    j["ip"] = rec.ip;
    j["line"] = rec.line;
}

void to_json(Json& j, const PortLine& rec) {
    j = Json::object();
    j["port"] = rec.port;
    j["line"] = rec.line;
}

void to_json(Json& j, const PortEncryptType& rec) {
    j = Json::object();
    j["port"] = rec.port;
    j["encrypt_type"] = rec.encrypt_type;
}

void to_json(Json& j, const ProcessAccInfo& rec) {
    Json o = Json::object();
    o["acc_tcp"] = rec.acc_tcp;
    o["acc_udp"] = rec.acc_udp;
    o["acc_icmp"] = rec.acc_icmp;
    o["pass_domain"] = jr::write_list(rec.pass_domain);
    o["acc_domain_line"] = jr::write_list(rec.acc_domain_line);
    o["acc_ip_line"] = jr::write_list(rec.acc_ip_line);
    o["acc_port_line"] = jr::write_list(rec.acc_port_line);
    o["tcp_port_encrypt_type"] = jr::write_list(rec.tcp_port_encrypt_type);
    o["udp_p2p"] = rec.udp_p2p;
    o["str_process_name"] = rec.str_process_name;
    o["icmp_acc_ip"] = jr::write_list(rec.icmp_acc_ip);
    o["tcp_acc_line_type"] = rec.tcp_acc_line_type;
    o["udp_acc_line_type"] = rec.udp_acc_line_type;
    o["icmp_acc_line_type"] = rec.icmp_acc_line_type;
    o["tcp_pass_ip"] = jr::write_list(rec.tcp_pass_ip);
    o["udp_pass_ip"] = jr::write_list(rec.udp_pass_ip);
    o["tcp_acc_ip"] = jr::write_list(rec.tcp_acc_ip);
    o["udp_acc_ip"] = jr::write_list(rec.udp_acc_ip);
    o["tcp_acc_port"] = jr::write_int_list(rec.tcp_acc_port);
    o["udp_acc_port"] = jr::write_int_list(rec.udp_acc_port);
    o["tcp_pass_port"] = jr::write_int_list(rec.tcp_pass_port);
    o["udp_pass_port"] = jr::write_int_list(rec.udp_pass_port);
    o["start_param"] = rec.start_param;
    o["tcp_use_dns_result_get_domain"] = rec.tcp_use_dns_result_get_domain;
    j = std::move(o);
}

}  // namespace model
