// The adapter's netfilter table: an nftables table of the engine's own
// (family inet, named "ove_trin", tagged by its comment) whose output chain
// drops every packet leaving through the adapter from a socket of another
// user than the acting one, whatever the socket did to get there (bound to
// the adapter, to its address, sharing a port). Built as netlink messages
// (libnftnl over libmnl) and sent as one transaction, so the table appears
// whole or not at all; no program, file or environment is read. Every call
// opens its own netlink socket, so it works on the network namespace of the
// calling thread.
//
// Results: 0 or the errno of the kernel's answer (or of the socket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// The table's name and comment.
inline constexpr const char* kAdapterFilterTable = "ove_trin";
inline constexpr const char* kAdapterFilterTag = "ove_trin: keeps other users off the adapter";

// Sockets of `uid` sending to `address` (IPv4, network order) on `port`
// (host order), UDP or TCP, pass.
struct FilterPass {
    uid_t uid = 0;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

struct AdapterFilter {
    std::uint32_t if_index = 0;  // the adapter
    uid_t acting_uid = 0;        // whose sockets pass
    std::vector<FilterPass> passes;
};

// Makes the table, replacing one of ours that is there, in one transaction.
// EEXIST when a table of that name that is not ours (without our comment)
// exists; it is left as it is. EINVAL for if_index 0.
int add_adapter_filter(const AdapterFilter& filter);

// Removes our table; 0 when none is there. A table of that name without our
// comment is left (EEXIST).
int remove_adapter_filter();

// Whether a table of ours is there (false also when it cannot be asked).
bool adapter_filter_exists();

// The packets the table's drop rule has dropped; -1 when there is no table of
// ours or it cannot be read.
long long adapter_filter_drops();

}  // namespace plat
