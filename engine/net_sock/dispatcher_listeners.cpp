/*
 * Keeps the published listener addresses and the inodes of the open relay sockets in two
 * process-wide objects, each with its own mutex. Readers get a copy of the addresses, and the
 * inode calls only insert, erase or test membership.
 */
#include "engine/net_sock/dispatcher_listeners.h"

#include <mutex>
#include <unordered_set>

namespace {

struct Published {
    std::mutex lock;
    DispatcherListeners listeners;
};

Published& published() {
    // Allocated once and never freed, so calls made during static destruction still find it.
    static auto* instance = new Published;
    return *instance;
}

struct RelaySockets {
    std::mutex lock;
    std::unordered_set<std::uint64_t> inodes;
};

RelaySockets& relay_sockets() {
    static auto* instance = new RelaySockets;
    return *instance;
}

}  // namespace

void publish_dispatcher_listeners(const DispatcherListeners& listeners) {
    std::lock_guard<std::mutex> guard(published().lock);
    published().listeners = listeners;
}

DispatcherListeners dispatcher_listeners() {
    std::lock_guard<std::mutex> guard(published().lock);
    return published().listeners;
}

void note_stack_relay_socket(std::uint64_t inode) {
    std::lock_guard<std::mutex> guard(relay_sockets().lock);
    // Noting an inode twice keeps a single entry, so one forget removes it.
    relay_sockets().inodes.insert(inode);
}

void forget_stack_relay_socket(std::uint64_t inode) {
    std::lock_guard<std::mutex> guard(relay_sockets().lock);
    relay_sockets().inodes.erase(inode);
}

bool is_stack_relay_socket(std::uint64_t inode) {
    std::lock_guard<std::mutex> guard(relay_sockets().lock);
    return relay_sockets().inodes.count(inode) != 0;
}
