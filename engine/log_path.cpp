#include "engine/log_path.h"

#include "platform/folders.h"
#include "platform/win_errors.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"

namespace engine {

std::string get_log_path() {
    const std::string base = plat::app_data_dir();
    if (base.empty() || base.front() != '/') {
        LOG_ERROR("get local app data path error,:%u", plat::kErrorPathNotFound);
        return std::string();
    }
    return util::path_join(base, "log");
}

}  // namespace engine
