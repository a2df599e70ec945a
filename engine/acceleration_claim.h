// One acceleration at a time in a network namespace. The routes of protocol
// 211, the policy rules 2661/2662 and the IPv6 records belong to the engine
// that accelerates there, whichever user started it; two accelerations would
// take each other's tunnel routes and policy tables. An accelerating engine
// holds a claim the kernel ties to its process (an abstract local socket
// name, which lives in the network namespace and goes when the process ends,
// however it ends). So:
// - a start while another process holds the claim is refused (the other
//   acceleration goes on);
// - what an engine removes at its start or clean-up is removed only while no
//   other process holds the claim: then whatever of ours is left in the
//   namespace belongs to an engine that is dead.
// Any local process may bind the name: a holder that does not listen or
// lacks CAP_NET_ADMIN is no engine, and then nothing is refused.
#pragma once

#include <functional>
#include <string>

namespace engine {

// Takes the claim of the calling thread's network namespace for this
// process, waiting up to wait_ms for a holder that is ending. 0, also when
// this process holds it already; -1 when another process holds it or it
// cannot be taken (logged, naming the holder where it can be told).
int claim_acceleration(int wait_ms);

// Gives the claim up; nothing when this process does not hold it.
void release_acceleration();

// Runs `undo` when no other process accelerates in the calling thread's
// network namespace: this process holds the claim, or takes it for the time
// `undo` runs. Otherwise logs that `what` was skipped and returns false
// without running it.
bool unless_another_accelerates(const char* what, const std::function<void()>& undo);

// Who holds the claim of the calling thread's network namespace: "process P
// of user U", "another process" when that cannot be told, "" when nobody.
std::string acceleration_holder();

}  // namespace engine
