// One acceleration at a time in a network namespace. The routes of protocol
// 211, the policy rules 2661-2663 and the IPv6 records belong to the engine
// that accelerates there, whichever user started it; two accelerations would
// take each other's tunnel routes and policy tables. An accelerating engine
// holds a claim that only a process with CAP_NET_ADMIN over the namespace
// (in the user namespace that owns it) can make, and that the kernel ties to
// the process: the TUN link "ove_trin-claim", not persistent, so it goes
// when the engine's descriptor closes, however the engine ends; its alias
// (which, too, only such a process can set) names the holder. So:
// - a start while another process holds the claim is refused (the other
//   acceleration goes on);
// - what an engine removes at its start or clean-up is removed only while no
//   other process holds the claim: then whatever of ours is left in the
//   namespace belongs to an engine that is dead.
// A process without that capability can neither make nor hold the claim, so
// it can neither refuse a start nor let one undo a running acceleration; a
// link of the name is seen by every process, so an engine that cannot make
// the claim still leaves a holder's acceleration alone.
#pragma once

#include <functional>
#include <string>

namespace engine {

// The claim's link name.
inline constexpr char kAccelerationClaimLink[] = "ove_trin-claim";

// Takes the claim of the calling thread's network namespace for this
// process, waiting up to wait_ms for a holder that is ending. 0, also when
// this process holds it already, and when nobody holds it but this process
// cannot make it (it lacks the network capability over the namespace, or
// /dev/net/tun is not open to it: it can start no adapter mode either;
// logged); -1 when another process holds it (logged, naming the holder).
int claim_acceleration(int wait_ms);

// Gives the claim up; nothing when this process does not hold it.
void release_acceleration();

// Runs `undo` when no other process accelerates in the calling thread's
// network namespace: this process holds the claim, or takes it for the time
// `undo` runs (or nobody holds it and this process cannot make it).
// Otherwise logs that `what` was skipped and returns false without running
// it.
bool unless_another_accelerates(const char* what, const std::function<void()>& undo);

// Who holds the claim of the calling thread's network namespace: "process P
// of user U", "another process" when that cannot be told, "" when nobody.
std::string acceleration_holder();

}  // namespace engine
