#include "utilities/model/node_record.h"

#include "utilities/model/json_read.h"

namespace model {

using util::Json;

namespace {

// A text key that holds no string keeps the field.
void read_string_keep(const Json& j, const char* key, std::string& field) {
    const Json* v = jr::find(j, key);
    if (v && v->is_string())
        field = jr::to_text(*v);
}

}  // namespace

void from_json(const Json& j, NodeRecord& rec) {
    read_string_keep(j, "node_name", rec.node_name);
    read_string_keep(j, "selected_time", rec.selected_time);
    read_string_keep(j, "server_ip", rec.server_ip);
    jr::read_int_keep<std::uint16_t>(j, "server_port", rec.server_port);
}

void from_json(const Json& j, NodeRecordList& rec) {
    jr::read_list_keep(j, "vec_node_record", rec.vec_node_record,
                       [](const Json& e, NodeRecord& r) { from_json(e, r); });
}

void to_json(Json& j, const NodeRecord& rec) {
    Json o = Json::object();
    o["node_name"] = rec.node_name;
    o["selected_time"] = rec.selected_time;
    o["server_ip"] = rec.server_ip;
    o["server_port"] = rec.server_port;
    j = std::move(o);
}

void to_json(Json& j, const NodeRecordList& rec) {
    Json o = Json::object();
    o["vec_node_record"] = jr::write_list(rec.vec_node_record);
    j = std::move(o);
}

void node_record_entry_to_json(Json& j, std::int32_t area_game_id, const NodeRecordList& list) {
    Json history;
    to_json(history, list);
    Json pair = Json::array();
    pair.push_back(Json(area_game_id));
    pair.push_back(std::move(history));
    j = std::move(pair);
}

void node_record_map_to_json(Json& j, const NodeRecordMap& map) {
    Json arr = Json::array();
    for (const auto& [area_game_id, list] : map) {
        Json entry;
        node_record_entry_to_json(entry, area_game_id, list);
        arr.push_back(std::move(entry));
    }
    j = std::move(arr);
}

void node_record_map_from_json(const Json& j, NodeRecordMap& map) {
    jr::require_array(j);
    NodeRecordMap out;
    for (const Json& entry : j) {
        jr::require_array(entry);
        const auto area_game_id = jr::to_int<std::int32_t>(entry.at(0), 0);
        NodeRecordList list;
        from_json(entry.at(1), list);
        out.emplace(area_game_id, std::move(list));  // the first entry of an area counts
    }
    map = std::move(out);
}

}  // namespace model
