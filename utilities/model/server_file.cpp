#include "utilities/model/server_file.h"

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

void from_json(const Json& j, ServerInfo& rec) {
    jr::read_text(j, "ip", rec.ip, {});
    jr::read_int<std::int32_t>(j, "port", rec.port, 0);
    jr::read_text(j, "name", rec.name, {});
}

void from_json(const Json& j, ServerGroup& rec) {
    jr::read_text(j, "group_name", rec.group_name, {});
    jr::read_list_keep(j, "servers", rec.servers,
                       [](const Json& e, ServerInfo& r) { from_json(e, r); });
}

void from_json(const Json& j, ServerEntry& rec) {
    jr::read_text(j, "entry_name", rec.entry_name, {});
    jr::read_list_keep(j, "groups", rec.groups,
                       [](const Json& e, ServerGroup& r) { from_json(e, r); });
}

void from_json(const Json& j, ServerFileInfo& rec) {
    jr::read_list_keep(j, "entrys", rec.entrys,
                       [](const Json& e, ServerEntry& r) { from_json(e, r); });
}

void to_json(Json& j, const ServerInfo& rec) {
    Json o = Json::object();
    o["ip"] = rec.ip;
    o["name"] = rec.name;
    o["port"] = rec.port;
    j = std::move(o);
}

void to_json(Json& j, const ServerGroup& rec) {
    Json o = Json::object();
    o["group_name"] = rec.group_name;
    o["servers"] = jr::write_list(rec.servers);
    j = std::move(o);
}

void to_json(Json& j, const ServerEntry& rec) {
    Json o = Json::object();
    o["entry_name"] = rec.entry_name;
    o["groups"] = jr::write_list(rec.groups);
    j = std::move(o);
}

void to_json(Json& j, const ServerFileInfo& rec) {
    Json o = Json::object();
    o["entrys"] = jr::write_list(rec.entrys);
    j = std::move(o);
}

}  // namespace model
