// The per-area node history of the settings file: the relay servers recently
// chosen for a game area. Namespace `model`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace model {

// One remembered node choice.
struct NodeRecord {
    std::string node_name;
    std::string selected_time;  // local date "%m-%d"
    std::string server_ip;
    std::uint16_t server_port = 0;
    bool operator==(const NodeRecord&) const = default;
};

// The history of one area, newest first.
struct NodeRecordList {
    std::vector<NodeRecord> vec_node_record;
    bool operator==(const NodeRecordList&) const = default;
};

// area_game_id -> history.
using NodeRecordMap = std::map<std::int32_t, NodeRecordList>;

// Readers take the keys that are present; a missing key, or a text key that
// holds no string, keeps the field. A number of the wrong type raises
// type_error 302, a value that is not an object type_error 306.
void from_json(const util::Json& j, NodeRecord& rec);
void from_json(const util::Json& j, NodeRecordList& rec);

void to_json(util::Json& j, const NodeRecord& rec);
// {"vec_node_record": [...]}
void to_json(util::Json& j, const NodeRecordList& rec);

// One entry of the settings file's "game_area_node_record":
// [area_game_id, {"vec_node_record": [...]}].
void node_record_entry_to_json(util::Json& j, std::int32_t area_game_id,
                               const NodeRecordList& list);

// The whole "game_area_node_record" array: one entry per area, in ascending
// order of area identifier.
void node_record_map_to_json(util::Json& j, const NodeRecordMap& map);
// Reads an array of [area_game_id, history] pairs; of two entries with the
// same area the first counts. Raises the library's errors on a malformed
// entry (not an array: type_error 302; fewer than two items: out_of_range 401).
void node_record_map_from_json(const util::Json& j, NodeRecordMap& map);

}  // namespace model
