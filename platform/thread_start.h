// Threads with a stack of a chosen size. std::thread always reserves the
// process default (8 MiB of address space per thread); the engine starts one
// thread per flow and keeps them small.
#pragma once

#include <cstddef>
#include <functional>

namespace plat {

// The stack a flow thread gets: room for the rules, the logger, name
// resolution and the connect path, with a wide margin. Builds with the address
// sanitizer get four times as much, since its checks grow every frame.
std::size_t flow_thread_stack_bytes();

// Runs `body` on a new detached thread whose stack is `stack_bytes` (raised
// to the system minimum and rounded up to whole pages). False, with the last
// error set, when the thread cannot be started; `body` is then never run.
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace plat
