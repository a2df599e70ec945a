#include "vestorila/core/startup_info.h"

#include "utilities/model/json_read.h"
#include "vestorila/core/msgmgr_envelope.h"

namespace core {

bool StartUpInfo::from_json(const util::Json& payload, StartUpInfo& out) {
    return sread::attempt([&] {
        StartUpInfo info;
        sread::require_object(payload);
        if (const util::Json* list = sread::find(payload, "ad_list"))
            info.ad_list = model::jr::to_list<AdGroup>(
                *list, [](const util::Json& e, AdGroup& g) { AdGroup::from_json(e, g); });
        if (const util::Json* update = sread::find(payload, "update_info"))
            AppUpdate::from_json(*update, info.update_info);
        out = std::move(info);
    });
}

}  // namespace core
