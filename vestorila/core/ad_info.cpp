#include "vestorila/core/ad_info.h"

#include "utilities/model/json_read.h"
#include "vestorila/core/msgmgr_envelope.h"

namespace core {

using namespace sread;

namespace {
// A text key must hold a string when present.
void read_string_key(const util::Json& j, const char* key, std::string& field,
                     const std::string& dflt) {
    const util::Json* v = find(j, key);
    if (v && !v->is_string())
        model::jr::throw_type_error(
            302, std::string("type must be string, but is ") + v->type_name(), *v);
    read_text(j, key, field, dflt);
}
}  // namespace

void AdUnit::from_json(const util::Json& j, AdUnit& unit) {
    require_object(j);
    read_string_key(j, "image_url", unit.image_url, "");
    read_i32(j, "action_type", unit.action_type, 0, false);
    read_string_key(j, "url", unit.url, "");
    read_i32(j, "popup_ad_show_type", unit.popup_ad_show_type, 1, false);
}

void AdGroup::from_json(const util::Json& j, AdGroup& group) {
    require_object(j);
    read_string_key(j, "ad_type", group.ad_type, "");
    group.ad_unit_list = {};
    if (const util::Json* list = find(j, "ad_unit_list"))
        group.ad_unit_list = model::jr::to_list<AdUnit>(
            *list, [](const util::Json& e, AdUnit& u) { AdUnit::from_json(e, u); });
}

}  // namespace core
