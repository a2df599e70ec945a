// The dispatcher's three loopback listener addresses, as the dispatcher
// publishes them once its listeners are bound. The stack port reads them: the
// TCP listener at every accepted connection, the UDP and ICMP listeners when
// it starts.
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
