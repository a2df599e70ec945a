/*
 * Reads the "update_info" object into an AppUpdate key by key; a key that is absent leaves its
 * field as it was.
 */
#include "vestorila/core/appupdate_info.h"

#include "utilities/model/json_read.h"
#include "vestorila/core/msgmgr_envelope.h"

namespace core {

namespace {

using util::Json;

// Anything but a string raises type_error 302 naming the value's actual type, so a number or null
// in a text field stops the whole read.
const Json& require_string(const Json& v) {
    if (!v.is_string())
        model::jr::throw_type_error(302,
                                    std::string("type must be string, but is ") + v.type_name(), v);
    return v;
}

void keep_text(const Json& j, const char* key, std::string& field) {
    if (const Json* v = sread::find(j, key))
        field = model::jr::to_text(require_string(*v));
}

}  // namespace

void AppUpdate::from_json(const Json& j, AppUpdate& u) {
    sread::require_object(j);
    keep_text(j, "common_version", u.common_version);
    model::jr::read_bool_keep(j, "common_force_update", u.common_force_update);
    keep_text(j, "common_url", u.common_url);
    keep_text(j, "common_app_md5", u.common_app_md5);
    // The list is built aside and moved in only after every element proved a string, so a bad
    // element leaves the old list whole; an empty array clears it.
    if (const Json* list = sread::find(j, "specific_client_version_array")) {
        model::jr::require_array(*list);
        std::vector<std::string> versions;
        for (const Json& e : *list)
            versions.push_back(model::jr::to_text(require_string(e)));
        u.specific_client_version_array = std::move(versions);
    }
    keep_text(j, "specific_version", u.specific_version);
    model::jr::read_bool_keep(j, "specific_force_update", u.specific_force_update);
    keep_text(j, "specific_url", u.specific_url);
    keep_text(j, "specific_app_md5", u.specific_app_md5);
}

}  // namespace core
