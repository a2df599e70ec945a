#include "utilities/acc/serverfile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <utility>

#include "utilities/util/util_log.h"

namespace acc {

std::vector<model::ServerInfo> ServerFile::get_node_servers(const model::ServerFileInfo& tree,
                                                            const std::string& entry_name) {
    std::vector<model::ServerInfo> servers;
    get_node_servers(tree, entry_name, servers);
    return servers;
}

void ServerFile::get_node_servers(const model::ServerFileInfo& tree, const std::string& entry_name,
                                  std::vector<model::ServerInfo>& out) {
    for (const model::ServerEntry& entry : tree.entrys) {
        if (entry.entry_name != entry_name)
            continue;
        for (const model::ServerGroup& group : entry.groups) {
            std::vector<model::ServerInfo> picked = pick_random_servers(group.servers);
            out.insert(out.end(), picked.begin(), picked.end());
        }
        return;
    }
}

std::vector<model::ServerInfo> ServerFile::pick_random_servers(
    const std::vector<model::ServerInfo>& servers) {
    std::vector<std::pair<std::size_t, const model::ServerInfo*>> pairs;
    pairs.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i)
        pairs.emplace_back(i, &servers[i]);
    std::random_device source;
    std::mt19937 gen(source());
    // Fisher-Yates: every order equally likely.
    for (std::size_t i = pairs.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(pairs[i - 1], pairs[pick(gen)]);
    }
    if (pairs.size() > 2)
        pairs.resize(2);
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<model::ServerInfo> kept;
    for (const auto& p : pairs)
        kept.push_back(*p.second);
    return kept;
}

ping_entry make_ping_entry(std::uint32_t type, const model::ServerInfo& server,
                           std::uint16_t line) {
    ping_entry e;
    e.type = type;
    e.name = server.name;
    in_addr a{};
    e.ip = inet_pton(AF_INET, server.ip.c_str(), &a) == 1 ? a.s_addr : INADDR_NONE;
    e.port = static_cast<std::uint16_t>(server.port);
    e.line = line;
    return e;
}

int ServerFile::get_ping_server(std::uint16_t line, const model::ServerInfo* chosen,
                                std::vector<ping_entry>& out,
                                const std::vector<model::ServerInfo>& nodes) {
    if (chosen) {
        out.push_back(make_ping_entry(kPingGlobal, *chosen, line));
        return 0;
    }
    if (nodes.empty()) {
        LOG_ERROR("node is empty");
        return -1;
    }
    for (const model::ServerInfo& node : nodes)
        out.push_back(make_ping_entry(kPingGlobal, node, line));
    return 0;
}

int ServerFile::get_ping_info(const std::vector<model::ServerInfo>& acc_nodes,
                              const std::vector<model::ServerInfo>& down_nodes,
                              const std::set<std::uint16_t>& lines, std::vector<ping_entry>& out,
                              const model::ServerInfo* acc_server,
                              const model::ServerInfo* down_server) {
    for (std::uint16_t line : lines) {
        const bool download = line >= kFirstDownloadLine;
        const std::vector<model::ServerInfo>& nodes = download ? down_nodes : acc_nodes;
        if (nodes.empty()) {
            if (download)
                LOG_ERROR("down_load_node_info is NULL");
            else
                LOG_ERROR("acc_node_info is NULL");
            return -1;
        }
        if (get_ping_server(line, download ? down_server : acc_server, out, nodes) != 0)
            return -1;
    }
    return 0;
}

int ServerFile::get_ping_server(std::uint16_t line, std::vector<ping_entry>& out,
                                const std::vector<model::ServerInfo>& nodes) {
    if (nodes.empty()) {
        LOG_ERROR("node is empty");
        return -1;
    }
    for (const model::ServerInfo& node : nodes) {
        out.push_back(make_ping_entry(kPingCommon, node, line));
        out.push_back(make_ping_entry(kPingGlobal, node, line));
    }
    return 0;
}

int ServerFile::get_ping_info(const std::vector<model::ServerInfo>& down_nodes,
                              const std::set<std::uint16_t>& lines,
                              const std::vector<model::ServerInfo>& acc_nodes,
                              std::vector<ping_entry>& out) {
    for (std::uint16_t line : lines) {
        const bool download = line >= kFirstDownloadLine;
        const std::vector<model::ServerInfo>& nodes = download ? down_nodes : acc_nodes;
        if (nodes.empty()) {
            if (download)
                LOG_ERROR("down_load_node_info is NULL");
            else
                LOG_ERROR("acc_node_info is NULL");
            return -1;
        }
        if (get_ping_server(line, out, nodes) != 0)
            return -1;
    }
    return 0;
}

}  // namespace acc
