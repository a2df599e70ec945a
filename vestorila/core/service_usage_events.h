// The engine controller's usage events sent through the service client as
// "client_count_event", for the phone number of the signed-in session.
#pragma once

#include "vestorila/core/acc_hooks.h"

namespace core {

class ServiceUsageEvents : public AccUsageEvents {
public:
    static ServiceUsageEvents& instance();

    // Asynchronous, tag 0, answer ignored; a text that cannot be converted
    // is logged and nothing is sent.
    void client_count_event(const std::string& event, const std::string& extra_info,
                            std::int32_t extra_value) override;
};

}  // namespace core
