#include "engine/route_cleanup.h"

#include "engine/accmgr.h"
#include "engine/dns_config.h"
#include "engine/ipv6_switch.h"
#include "engine/virtualcardimpl.h"

namespace engine {

void route_clean_up() {
    AccMgr::instance().clean_up();
}

void restore_leftovers() {
    remove_own_routes();
    restore_dns();
    Ipv6Switch::instance().restore();
}

}  // namespace engine
