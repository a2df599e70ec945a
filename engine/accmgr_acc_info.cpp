// AccMgr::get_acc_info: the per-process configurations of one acceleration,
// built from the chosen game, its area and the global process groups.
#include <arpa/inet.h>

#include "engine/accmgr.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

namespace {

constexpr const char* kOtherProcess = "other";
constexpr const char* kDnsResolveGroup = "dns_resolve_process";
constexpr const char* kDnsResolverProcess = "svchost.exe";

std::uint16_t low16(std::int32_t v) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xffff);
}

// The entry's line, or the area's when the entry gives none.
std::uint16_t line_or_area(std::int32_t line, std::int32_t area_line) {
    return low16(line != 0 ? line : area_line);
}

std::uint32_t addr_of(const std::string& dotted) {
    return inet_addr(dotted.c_str());  // 255.255.255.255 when unreadable
}

void append_addrs(std::vector<AccAddrEntry>& out, const std::vector<model::IpMask>& in) {
    for (const model::IpMask& e : in)
        out.push_back(AccAddrEntry{addr_of(e.ip), addr_of(e.mask)});
}

void append_ports(std::vector<std::uint16_t>& out, const std::vector<std::int32_t>& in) {
    for (std::int32_t p : in)
        out.push_back(low16(p));
}

const model::ProcessGroup* find_group(const std::vector<model::ProcessGroup>& groups,
                                      const std::string& name) {
    for (const model::ProcessGroup& g : groups) {
        if (g.name == name)
            return &g;
    }
    return nullptr;
}

}  // namespace

void AccMgr::get_acc_info(ProcessAccConfig& config, const model::ProcessAccInfo& entry,
                          const model::AreaGameInfo& area, const std::string& process_name) {
    const std::int32_t area_line = area.acc_line_type;
    config.acc_tcp = entry.acc_tcp;
    config.acc_udp = entry.acc_udp;
    config.acc_icmp = entry.acc_icmp;
    config.tcp_use_dns_result_get_domain = entry.tcp_use_dns_result_get_domain;
    config.acc_line_type = low16(area_line);
    config.tcp_acc_line_type = line_or_area(entry.tcp_acc_line_type, area_line);
    config.udp_acc_line_type = line_or_area(entry.udp_acc_line_type, area_line);
    config.icmp_acc_line_type = line_or_area(entry.icmp_acc_line_type, area_line);
    for (const model::PortDomain& e : entry.pass_domain)
        config.pass_domain.push_back(PassDomainEntry{low16(e.port), e.domain});
    for (const model::PortDomainLine& e : entry.acc_domain_line)
        config.acc_domain_line.push_back(
            AccDomainLineEntry{low16(e.port), e.domain, line_or_area(e.line, area_line)});
    for (const model::IpMaskLine& e : entry.acc_ip_line)
        config.acc_ip_line.push_back(
            AccIpLineEntry{addr_of(e.ip), addr_of(e.mask), line_or_area(e.line, area_line)});
    for (const model::PortLine& e : entry.acc_port_line)
        config.acc_port_line.push_back(
            AccPortLineEntry{low16(e.port), line_or_area(e.line, area_line)});
    for (const model::PortEncryptType& e : entry.tcp_port_encrypt_type)
        config.tcp_port_encrypt_type.push_back(PortEncryptEntry{
            low16(e.port), static_cast<std::uint8_t>(static_cast<std::uint32_t>(e.encrypt_type))});
    config.str_process_name = process_name;
    append_addrs(config.icmp_acc_ip, entry.icmp_acc_ip);
    append_addrs(config.tcp_pass_ip, entry.tcp_pass_ip);
    append_addrs(config.udp_pass_ip, entry.udp_pass_ip);
    append_ports(config.tcp_acc_port, entry.tcp_acc_port);
    append_ports(config.udp_acc_port, entry.udp_acc_port);
    append_ports(config.tcp_pass_port, entry.tcp_pass_port);
    append_ports(config.udp_pass_port, entry.udp_pass_port);
    config.area_game_id = static_cast<std::uint32_t>(area.area_game_id);
    config.game_name = area.name;
    for (const model::DnsAccInfo& e : area.dns_acc_info)
        config.dns_acc_info.push_back(DnsAccEntry{addr_of(e.dns_server_ip), e.dns_server_port,
                                                  e.domain, line_or_area(e.line, area_line)});
    if (config.acc_line_type == 0)
        LOG_ERROR("process:%s acc_line_type == 0 is error",
                  util::log_text(entry.str_process_name).c_str());
}

void AccMgr::get_acc_info(ProcessAccConfigTable& configs, ProcessAccConfig& default_config,
                          const model::GameInfo& game, const model::AreaGameInfo& area,
                          const std::vector<model::ProcessGroup>& global_process) {
    bool other_met = false;
    auto apply = [&](const model::ProcessAccInfo& entry) {
        if (entry.str_process_name == kOtherProcess) {
            other_met = true;
            get_acc_info(default_config, entry, area, entry.str_process_name);
            return;
        }
        ProcessAccConfig fresh;
        get_acc_info(fresh, entry, area, entry.str_process_name);
        configs.insert_or_assign(entry.str_process_name, std::move(fresh));
    };

    bool resolver_applied = false;
    for (const std::string& name : area.global_process_used) {
        const model::ProcessGroup* group = find_group(global_process, name);
        if (!group) {
            LOG_ERROR("can not find global process, process flag name:%s",
                      util::log_text(name).c_str());
            continue;
        }
        for (const model::ProcessAccInfo& entry : group->process_info)
            apply(entry);
        if (name == kDnsResolveGroup)
            resolver_applied = true;
    }

    if (!resolver_applied && area.use_dns_resolver_process) {
        LOG_INFO("acc use use_dns_resolver_process");
        if (const model::ProcessGroup* group = find_group(global_process, kDnsResolveGroup)) {
            LOG_INFO("game %s find %s process setting count:%d", util::log_text(game.name).c_str(),
                     kDnsResolveGroup, static_cast<int>(group->process_info.size()));
            for (const model::ProcessAccInfo& entry : group->process_info)
                apply(entry);
        } else {
            LOG_INFO("game %s not find %s process setting, set a default progress info",
                     util::log_text(game.name).c_str(), kDnsResolveGroup);
            ProcessAccConfig resolver;
            resolver.acc_udp = true;
            const std::uint16_t line = low16(area.acc_line_type);
            resolver.acc_line_type = resolver.tcp_acc_line_type = resolver.udp_acc_line_type =
                resolver.icmp_acc_line_type = line;
            resolver.udp_acc_port = {53};
            resolver.udp_pass_ip = {AccAddrEntry{0, 0}};
            resolver.str_process_name = kDnsResolverProcess;
            configs.insert_or_assign(kDnsResolverProcess, std::move(resolver));
        }
    }

    for (const std::string& name : area.game_common_process_used) {
        const model::ProcessGroup* group = find_group(game.game_common_process, name);
        if (!group) {
            LOG_ERROR("can not find game common process, process flag name:%s",
                      util::log_text(name).c_str());
            continue;
        }
        for (const model::ProcessAccInfo& entry : group->process_info)
            apply(entry);
    }

    for (const model::ProcessAccInfo& entry : area.process_info)
        apply(entry);

    if (!other_met) {
        LOG_INFO("game %s not set other process setting, set a default info",
                 util::log_text(game.name).c_str());
        if (default_config.str_process_name.empty())
            default_config.str_process_name = kOtherProcess;
        default_config.acc_icmp = true;
        const std::uint16_t line = low16(area.acc_line_type);
        default_config.acc_line_type = default_config.tcp_acc_line_type =
            default_config.udp_acc_line_type = default_config.icmp_acc_line_type = line;
        // The control request names the area from the default configuration.
        default_config.area_game_id = static_cast<std::uint32_t>(area.area_game_id);
        default_config.game_name = area.name;
    }
}
