#include "engine/route_cleanup.h"

#include "engine/acceleration_claim.h"
#include "engine/accmgr.h"
#include "engine/dns_config.h"
#include "engine/ipv6_switch.h"
#include "engine/state_files.h"
#include "engine/virtualcardimpl.h"

namespace engine {

void route_clean_up() {
    // Only this engine's acceleration, or what a dead engine left: never
    // what another engine running in the namespace holds.
    const bool done = unless_another_accelerates("clean-up", [] { AccMgr::instance().clean_up(); });
    release_acceleration();
    if (done)
        remove_state_file(acc_running_mark_path());
}

void restore_leftovers() {
    const bool done = unless_another_accelerates("restore of what an ended engine left", [] {
        remove_own_routes();
        restore_dns();
        Ipv6Switch::instance().restore();
    });
    if (done)
        remove_state_file(acc_running_mark_path());
}

}  // namespace engine
