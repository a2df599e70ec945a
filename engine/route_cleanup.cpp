#include "engine/route_cleanup.h"

#include "engine/accmgr.h"
#include "engine/dns_config.h"
#include "engine/ipv6_switch.h"
#include "engine/state_files.h"
#include "engine/virtualcardimpl.h"

namespace engine {

void route_clean_up() {
    AccMgr::instance().clean_up();
    remove_state_file(acc_running_mark_path());
}

void restore_leftovers() {
    remove_own_routes();
    restore_dns();
    Ipv6Switch::instance().restore();
    remove_state_file(acc_running_mark_path());
}

}  // namespace engine
