// Removal of what the capture modes set up on the machine.
#pragma once

namespace engine {

// The clean-up of "stop_acc", of the console events and of the channel's
// close, in this order: the TAP mode's host routes and the routes on its
// adapter, the Wintun mode's stop (its routes and its adapter session), then
// every route still marked as ours, the policy routing, the adapter's DNS
// server and the IPv6 switched off. Safe to call at any time, also before
// any start and more than once. Then the mark of a running acceleration in
// the state folder goes and the acceleration claim is given up. Nothing of
// this runs while another engine accelerates in the namespace
// (engine/acceleration_claim.h): the mark then stays.
void route_clean_up();

// At the engine's start: removes what an engine that ended without its
// clean-up (killed, crashed) left: routes marked as ours, the policy routing,
// the saved resolver file, IPv6 switched off; then the mark of a running
// acceleration. Idempotent: a second run finds nothing to do. Only while no
// other engine accelerates in the namespace: whatever of ours is there then
// belongs to a dead engine.
void restore_leftovers();

}  // namespace engine
