// What the adapter library's offloads did in one session: for tests and
// measurements that link the library's objects (not an entry point of
// libwintun.so).
#pragma once

#include <cstdint>

#include "engine/wintun/wintun.h"

struct WintunOffloadCounts {
    bool enabled = false;                 // offload headers on this session's reads and writes
    std::uint64_t large_reads = 0;        // reads that held a large segment
    std::uint64_t split_packets = 0;      // packets those were split into
    std::uint64_t bad_reads = 0;          // reads dropped: header and packet disagree
    std::uint64_t coalesced_writes = 0;   // large segments written
    std::uint64_t coalesced_packets = 0;  // packets they carried
    std::uint64_t refused_writes = 0;     // large segments the kernel refused (sent one by one)
    std::uint64_t failed_writes = 0;      // single packets the kernel refused (dropped)
};

WintunOffloadCounts wintun_offload_counts(WINTUN_SESSION_HANDLE session);

// A session over any descriptor that keeps message boundaries (a TUN's, or
// a socket pair's for tests), with offload headers or not. The session owns
// the descriptor; WintunEndSession closes it.
WINTUN_SESSION_HANDLE wintun_session_over(int fd, bool offload_headers, std::uint32_t capacity);
