// The dispatcher's three loopback listener addresses, as the dispatcher
// publishes them once its listeners are bound. The stack port reads them: the
// TCP listener at every accepted connection, the UDP and ICMP listeners when
// it starts. Beside them, the stack port's open relay sockets by inode, which
// the TCP listener asks before it reads the engine's descriptor table.
#pragma once

#include <cstdint>

struct ListenerAddress {
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // network byte order
};

struct DispatcherListeners {
    ListenerAddress tcp;
    ListenerAddress udp;
    ListenerAddress icmp;
};

// Replaces the published addresses; safe from any thread.
void publish_dispatcher_listeners(const DispatcherListeners& listeners);

// The addresses last published (all zero before the first publication).
DispatcherListeners dispatcher_listeners();

// The stack port notes each relay socket it opens, before it connects, and
// forgets it before closing it; safe from any thread.
void note_stack_relay_socket(std::uint64_t inode);
void forget_stack_relay_socket(std::uint64_t inode);
// Whether inode is one of the stack port's relay sockets open now.
bool is_stack_relay_socket(std::uint64_t inode);
