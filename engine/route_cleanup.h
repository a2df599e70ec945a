// Removal of what the capture modes added to the routing table.
#pragma once

namespace engine {

// The clean-up of "stop_acc" and of the console events, in this order: the
// TAP mode's host routes, the routes on the TAP adapter's interface, then the
// Wintun mode's stop (its routes and its adapter session). Safe to call at any
// time, also before any start and more than once.
void route_clean_up();

}  // namespace engine
