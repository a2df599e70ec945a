// The rules of the running acceleration, one per listed process plus a
// default, and the acceleration's control protocol they all link to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/net_sock/process_acc_rule.h"
#include "engine/net_sock/server_protocol.h"
#include "utilities/acc/ping_entry.h"

// Process name to its configuration, in byte order of the names.
using ProcessAccConfigTable = std::map<std::string, ProcessAccConfig>;

class process_acc_info_mgr {
public:
    // The process-wide object, created on first use and never destroyed.
    static process_acc_info_mgr& instance();

    process_acc_info_mgr();
    process_acc_info_mgr(const process_acc_info_mgr&) = delete;
    process_acc_info_mgr& operator=(const process_acc_info_mgr&) = delete;

    // Registers every line of `lines` with its best server of `best` (the
    // control sockets bound to bind_ip, network order) and, when every line
    // completed, builds the rules: one per configuration (names equal but for
    // letter case share one, the later in byte order winning) and the
    // default. A repeated call replaces rules name by name and the default;
    // rules handed out before stay valid for as long as their holders keep
    // them. 0 on success, -1 on failure (logged; no rules changed).
    int init(const ProcessAccConfigTable& configs, const ProcessAccConfig& default_config,
             const std::set<std::uint16_t>& lines, const acc::map_ret_best_line_server& best,
             std::uint32_t bind_ip, const std::string& second);

    // The rule of the process named `name` ignoring letter case, else the
    // default rule; nothing before the first successful init.
    std::shared_ptr<const ProcessAccRule> find(const std::string& name) const;

    // The acceleration's control protocol.
    const std::shared_ptr<server_protocol>& protocol() const { return protocol_; }

private:
    using RuleTable = std::map<std::string, std::shared_ptr<const ProcessAccRule>, ci_less>;
    struct RuleSet {
        RuleTable rules;
        std::shared_ptr<const ProcessAccRule> default_rule;
    };

    std::shared_ptr<const RuleSet> current() const;

    // Guards only the swap and copy of the rule-set pointer.
    mutable std::mutex lock_;
    std::shared_ptr<const RuleSet> rule_set_;
    std::shared_ptr<server_protocol> protocol_;
};
