// The update information of the start-up answer ("update_info").
#pragma once

#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace core {

struct AppUpdate {
    std::string common_version;
    bool common_force_update = false;
    std::string common_url;
    std::string common_app_md5;
    std::vector<std::string> specific_client_version_array;
    std::string specific_version;
    bool specific_force_update = false;
    std::string specific_url;
    std::string specific_app_md5;

    // Each present key replaces its field; an absent key leaves it. A value
    // of the wrong JSON type (texts: string, flags: boolean, the version
    // list: array of strings) raises a JSON type_error.
    static void from_json(const util::Json& j, AppUpdate& update);
};

}  // namespace core
