// The answer to the start-up request "client_start_up": the advertisement
// groups and the update information.
#pragma once

#include <vector>

#include "utilities/util/json.h"
#include "vestorila/core/ad_info.h"
#include "vestorila/core/appupdate_info.h"

namespace core {

struct StartUpInfo {
    std::vector<AdGroup> ad_list;
    AppUpdate update_info;

    // Reads "ad_list" (an array of groups; empty when absent) and
    // "update_info" (starting from the empty AppUpdate). True when the payload
    // was readable; out is replaced only then.
    static bool from_json(const util::Json& payload, StartUpInfo& out);
};

}  // namespace core
