// The product's own data files: "product.qb" (service addresses and further
// data files) and "version.qb" (version text and role). Namespace `model`.
#pragma once

#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace model {

// The notice feed used until a "product.qb" names another.
inline constexpr const char* kBuiltinNoticeUrl =
    "https://www.vestorila.com/wp-json/wp/v2/posts?categories=1";

// One further data file to download.
struct ConfigFileInfo {
    std::string md5;
    std::string file_name;
    bool operator==(const ConfigFileInfo&) const = default;
};

// The root object of "product.qb".
struct ProductConfig {
    std::string account_url;
    std::string upload_url;
    std::string ctrl_center_url;
    std::string notice_url = kBuiltinNoticeUrl;
    std::string config_file_url;
    std::string recharge_url;
    std::string ke_fu_url;
    std::string config_file_path = "./data/";
    std::vector<ConfigFileInfo> config_file_info;
    bool operator==(const ProductConfig&) const = default;
};

void from_json(const util::Json& j, ConfigFileInfo& rec);
// Fills an existing record; read again, a document holding
// "config_file_info" replaces the file list, one without it keeps it.
void from_json(const util::Json& j, ProductConfig& rec);

// Reads "version.qb": version ("1.0.1" when missing) and role_id ("common"
// when missing); a present key that holds no string gives "". Raises
// type_error 306 when the document is not an object; nothing changes then.
void read_version_info(const util::Json& j, std::string& version, std::string& role_id);

}  // namespace model
