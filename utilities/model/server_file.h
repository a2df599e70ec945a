// The relay-server tree ("server.qb" and the start message's
// server_file_info): entries, groups (nodes) and servers. Namespace `model`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/util/json.h"

namespace model {

// One relay server; the constructed record is the empty server (no server
// chosen).
struct ServerInfo {
    std::string ip;  // dotted IPv4
    std::int32_t port = 0;
    std::string name;
    bool operator==(const ServerInfo&) const = default;
};

// One node: its relay servers.
struct ServerGroup {
    std::string group_name;
    std::vector<ServerInfo> servers;
    bool operator==(const ServerGroup&) const = default;
};

// One list of nodes ("common_acc_node", "down_load_node").
struct ServerEntry {
    std::string entry_name;
    std::vector<ServerGroup> groups;
    bool operator==(const ServerEntry&) const = default;
};

// The root of the tree. The key is spelled "entrys".
struct ServerFileInfo {
    std::vector<ServerEntry> entrys;
    bool operator==(const ServerFileInfo&) const = default;
};

void from_json(const util::Json& j, ServerInfo& rec);
void from_json(const util::Json& j, ServerGroup& rec);
void from_json(const util::Json& j, ServerEntry& rec);
void from_json(const util::Json& j, ServerFileInfo& rec);

void to_json(util::Json& j, const ServerInfo& rec);
void to_json(util::Json& j, const ServerGroup& rec);
void to_json(util::Json& j, const ServerEntry& rec);
// {"entrys": [...]}, the form of the start message's server_file_info.
void to_json(util::Json& j, const ServerFileInfo& rec);

}  // namespace model
