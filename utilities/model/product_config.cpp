#include "utilities/model/product_config.h"

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

void from_json(const Json& j, ConfigFileInfo& rec) {
    jr::read_text(j, "md5", rec.md5, {});
    jr::read_text(j, "file_name", rec.file_name, {});
}

void from_json(const Json& j, ProductConfig& rec) {
    jr::read_text(j, "account_url", rec.account_url, {});
    jr::read_text(j, "upload_url", rec.upload_url, {});
    jr::read_text(j, "ctrl_center_url", rec.ctrl_center_url, {});
    jr::read_text_keep(j, "notice_url", rec.notice_url);
    jr::read_text(j, "config_file_url", rec.config_file_url, {});
    jr::read_text(j, "recharge_url", rec.recharge_url, {});
    jr::read_text(j, "ke_fu_url", rec.ke_fu_url, {});
    jr::read_text(j, "config_file_path", rec.config_file_path, "./data/");
    // The library's iteration: an array's elements, an object's member values
    // in key order, nothing for null, any other value once (which then fails
    // as a file record). The files of this reading replace those of an
    // earlier one, so that no file is listed twice.
    if (const Json* v = jr::find(j, "config_file_info")) {
        std::vector<ConfigFileInfo> files;
        for (const Json& item : *v) {
            ConfigFileInfo file;
            from_json(item, file);
            files.push_back(std::move(file));
        }
        rec.config_file_info = std::move(files);
    }
}

void read_version_info(const Json& j, std::string& version, std::string& role_id) {
    jr::require_object(j);
    std::string new_version;
    std::string new_role_id;
    jr::read_text(j, "version", new_version, "1.0.1");
    jr::read_text(j, "role_id", new_role_id, "common");
    version = std::move(new_version);
    role_id = std::move(new_role_id);
}

}  // namespace model
