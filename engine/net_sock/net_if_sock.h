// The stack port: runs the engine's lwIP stack on one interface of its own,
// feeds it the packets the adapter input threads capture, hands what it sends
// to the adapter, and turns every accepted TCP connection, UDP datagram and
// ICMP echo request into a loopback connection or datagram to the dispatcher,
// opened by a transfer_header. Replies come back the same way.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/net_sock/transfer_header.h"

// Writes one whole IPv4 packet to the adapter. Called on the work thread only.
using AdapterOutput = std::function<void(const std::uint8_t* packet, std::size_t length)>;

// Called on the work thread when the packets of a pass are all handed to the
// output, before the thread waits: an output that holds packets back, to
// write several at once, writes them now.
using AdapterFlush = std::function<void()>;

// Sets up the stack (interface and listener once per process), the transfer
// and input sockets, and starts the work thread. Reads the dispatcher's
// listener addresses (dispatcher_listeners.h), which must be published first.
// A later call ends the running work thread, resets its relays' connections,
// reconnects the transfer sockets to the dispatcher's current listeners and
// starts a new work thread with the new output. 0 on success, -1 on failure
// (logged with the last error). `flush` (optional) goes with the output.
int sock_start(AdapterOutput output, AdapterFlush flush = {});

// What an adapter input thread does with each captured packet: sends it to
// the work thread as one loopback datagram. Dropped before the stack is started.
void sock_net_if_input(const std::uint8_t* packet, std::size_t length);

// The same for several packets captured in one pass, in their order, with as
// few system calls as the kernel allows.
void sock_net_if_input_batch(const std::uint8_t* const* packets, const std::uint32_t* lengths,
                             std::size_t count);

// A UDP socket bound to 127.0.0.1 on a system-chosen port, non-blocking; -1
// on failure (logged).
int sock_create_udp_transfer_socket();

// The published address of the work thread's input socket (zero before the
// first start).
sockaddr_in sock_net_if_input_address();
