#include "utilities/model/process_group.h"

#include <utility>

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : name(std::exchange(other.name, {})), process_info(std::exchange(other.process_info, {})) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
    if (this != &other) {
        name = std::exchange(other.name, {});
        process_info = std::exchange(other.process_info, {});
    }
    return *this;
}

AccTip::AccTip(AccTip&& other) noexcept
    : name(std::exchange(other.name, {})), tip_info(std::exchange(other.tip_info, {})) {}

AccTip& AccTip::operator=(AccTip&& other) noexcept {
    if (this != &other) {
        name = std::exchange(other.name, {});
        tip_info = std::exchange(other.tip_info, {});
    }
    return *this;
}

void from_json(const Json& j, ProcessGroup& rec) {
    jr::read_text_keep(j, "name", rec.name);
    // Rules of a group leave their line to the default line 0.
    jr::read_list_keep(j, "process_info", rec.process_info,
                       [](const Json& e, ProcessAccInfo& r) { from_json(e, r, 0); });
}

void from_json(const Json& j, TipInfo& rec) {
    jr::read_text_keep(j, "type", rec.type);
    jr::read_text_keep(j, "name", rec.name);
    jr::read_text_keep(j, "info", rec.info);
}

void from_json(const Json& j, AccTip& rec) {
    jr::read_text_keep(j, "name", rec.name);
    jr::read_list_keep(j, "tip_info", rec.tip_info,
                       [](const Json& e, TipInfo& r) { from_json(e, r); });
}

void to_json(Json& j, const ProcessGroup& rec) {
    Json o = Json::object();
    o["name"] = rec.name;
    o["process_info"] = jr::write_list(rec.process_info);
    j = std::move(o);
}

void to_json(Json& j, const TipInfo& rec) {
    Json o = Json::object();
    o["info"] = rec.info;
    o["name"] = rec.name;
    o["type"] = rec.type;
    j = std::move(o);
}

void to_json(Json& j, const AccTip& rec) {
    Json o = Json::object();
    o["name"] = rec.name;
    o["tip_info"] = jr::write_list(rec.tip_info);
    j = std::move(o);
}

}  // namespace model
