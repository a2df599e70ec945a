#include "engine/net_sock/process_acc_info_mgr.h"

#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"

process_acc_info_mgr& process_acc_info_mgr::instance() {
    static process_acc_info_mgr* const mgr = new process_acc_info_mgr();
    return *mgr;
}

process_acc_info_mgr::process_acc_info_mgr()
    : rule_set_(std::make_shared<RuleSet>()), protocol_(std::make_shared<server_protocol>()) {}

std::shared_ptr<const process_acc_info_mgr::RuleSet> process_acc_info_mgr::current() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rule_set_;
}

int process_acc_info_mgr::init(const ProcessAccConfigTable& configs,
                               const ProcessAccConfig& default_config,
                               const std::set<std::uint16_t>& lines,
                               const acc::map_ret_best_line_server& best, std::uint32_t bind_ip,
                               const std::string& second) {
    std::map<std::uint16_t, LineServerAddr> line_servers;
    for (std::uint16_t line : lines) {
        auto it = best.find(line);
        if (it == best.end()) {
            LOG_ERROR("%s can not find line:%u in map_ret_best_line_server",
                      util::log_text(default_config.game_name).c_str(),
                      static_cast<unsigned>(line));
            return -1;
        }
        line_servers[line] = LineServerAddr{it->second.ip, it->second.port};
    }

    // The request names the area being accelerated: every configuration
    // built from one of its entries (and the built-in ones) carries it.
    const ProcessAccConfig* named = &default_config;
    if (named->area_game_id == 0 && named->game_name.empty()) {
        for (const auto& [name, config] : configs) {
            if (config.area_game_id != 0 || !config.game_name.empty()) {
                named = &config;
                break;
            }
        }
    }
    if (protocol_->pro_init(named->area_game_id, bind_ip, line_servers, named->game_name, second) !=
        0) {
        LOG_ERROR("server protocaol mgr init error");
        return -1;
    }

    auto next = std::make_shared<RuleSet>(*current());
    for (const auto& [name, config] : configs) {
        auto rule = std::make_shared<ProcessAccRule>();
        rule->load(config, protocol_);
        next->rules.insert_or_assign(name, std::move(rule));
    }
    auto default_rule = std::make_shared<ProcessAccRule>();
    default_rule->load(default_config, protocol_);
    next->default_rule = std::move(default_rule);
    std::lock_guard<std::mutex> guard(lock_);
    rule_set_ = std::move(next);
    return 0;
}

std::shared_ptr<const ProcessAccRule> process_acc_info_mgr::find(const std::string& name) const {
    std::shared_ptr<const RuleSet> set = current();
    auto it = set->rules.find(name);
    if (it != set->rules.end())
        return it->second;
    return set->default_rule;
}
