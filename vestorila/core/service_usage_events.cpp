#include "vestorila/core/service_usage_events.h"

#include <exception>

#include "utilities/util/code_convert.h"
#include "utilities/util/log_text.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/user_session_mgr.h"

namespace core {

ServiceUsageEvents& ServiceUsageEvents::instance() {
    static ServiceUsageEvents* events = new ServiceUsageEvents();  // never destroyed
    return *events;
}

void ServiceUsageEvents::client_count_event(const std::string& event, const std::string& extra_info,
                                            std::int32_t extra_value) {
    const std::string phone = UserSessionMgr::instance().get_phone_num();
    std::u16string wide_phone, wide_event, wide_info;
    try {
        wide_phone = util::ansi_to_wide(phone);
        wide_event = util::ansi_to_wide(event);
        wide_info = util::ansi_to_wide(extra_info);
    } catch (const std::exception& e) {
        LOG_ERROR("count event %s text error: %s", event.c_str(), util::log_text(e.what()).c_str());
        return;
    }
    MsgMgr::instance().client_count_event(extra_value, 0, ignore_msg_result, wide_phone, wide_event,
                                          wide_info);
}

}  // namespace core
