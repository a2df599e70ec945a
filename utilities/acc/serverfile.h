// Which relay servers to probe: the nodes of a tree entry, and the probe list
// for the lines in use.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "utilities/acc/ping_entry.h"
#include "utilities/model/server_file.h"

namespace acc {

// Tree entries that the system looks up.
inline constexpr const char* kAccNodeEntry = "common_acc_node";
inline constexpr const char* kDownloadNodeEntry = "down_load_node";

class ServerFile {
public:
    // The servers of the first entry named entry_name exactly: from each of
    // its groups in group order, pick_random_servers of that group. Empty when
    // no entry has the name.
    static std::vector<model::ServerInfo> get_node_servers(const model::ServerFileInfo& tree,
                                                           const std::string& entry_name);
    // The client's form: appends the same servers to `out` (a name that no
    // entry has leaves it unchanged).
    static void get_node_servers(const model::ServerFileInfo& tree, const std::string& entry_name,
                                 std::vector<model::ServerInfo>& out);

    // At most two of a group's servers, chosen at random (uniform shuffle
    // seeded from the system's random source), in group order.
    static std::vector<model::ServerInfo> pick_random_servers(
        const std::vector<model::ServerInfo>& servers);

    // The engine's form. For each line in ascending order (below 50000 the
    // acceleration nodes and chosen acceleration server, else the download
    // ones) appends the line's probes with get_ping_server. A chosen server is
    // given by pointer, nullptr for none. 0; -1 (logged) at the first line
    // whose node list is empty, the probes of the earlier lines staying.
    static int get_ping_info(const std::vector<model::ServerInfo>& acc_nodes,
                             const std::vector<model::ServerInfo>& down_nodes,
                             const std::set<std::uint16_t>& lines, std::vector<ping_entry>& out,
                             const model::ServerInfo* acc_server,
                             const model::ServerInfo* down_server);
    // The engine's form: one "global" probe for the chosen server alone, or
    // one per node in order. 0; -1 (logged "node is empty") when nothing was
    // chosen and there are no nodes.
    static int get_ping_server(std::uint16_t line, const model::ServerInfo* chosen,
                               std::vector<ping_entry>& out,
                               const std::vector<model::ServerInfo>& nodes);

    // The client's form (node choice window): no chosen servers, and for
    // every node a "common" probe then a "global" probe.
    static int get_ping_info(const std::vector<model::ServerInfo>& down_nodes,
                             const std::set<std::uint16_t>& lines,
                             const std::vector<model::ServerInfo>& acc_nodes,
                             std::vector<ping_entry>& out);
    static int get_ping_server(std::uint16_t line, std::vector<ping_entry>& out,
                               const std::vector<model::ServerInfo>& nodes);
};

// A fresh probe of one kind for a server and line; every measured field 0.
// The address is the ip text converted (255.255.255.255 when it is no address).
ping_entry make_ping_entry(std::uint32_t type, const model::ServerInfo& server, std::uint16_t line);

}  // namespace acc
