// Advertisements as the start-up answer carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace core {

struct AdUnit {
    std::string image_url;
    std::int32_t action_type = 0;  // 1: web-view window, 2: system browser
    std::string url;
    std::int32_t popup_ad_show_type = 1;  // 1: at most once in 12 hours

    // Absent keys take the defaults above; a key of another type raises.
    static void from_json(const util::Json& j, AdUnit& unit);
};

struct AdGroup {
    std::string ad_type;  // the slot's name
    std::vector<AdUnit> ad_unit_list;

    // "ad_unit_list" must be an array when present. Raises like AdUnit.
    static void from_json(const util::Json& j, AdGroup& group);
};

}  // namespace core
