#include "engine/route_cleanup.h"

namespace engine {

void route_clean_up() {
    // No capture mode of this build adds routes or opens an adapter session,
    // so there is nothing to remove. The TAP and Wintun modes add their three
    // steps here when they arrive.
}

}  // namespace engine
