// What starting and stopping an acceleration records beside the engine's
// frames. The service client with the signed-in session and the settings
// store implement these; the controller records nothing while none is set.
#pragma once

#include <cstdint>
#include <string>

#include "utilities/model/server_file.h"

namespace core {

// Usage events sent to the service.
class AccUsageEvents {
public:
    virtual ~AccUsageEvents() = default;
    // Sends the usage event for the signed-in phone number (read under the
    // session's lock), asynchronously; the answer is ignored.
    virtual void client_count_event(const std::string& event, const std::string& extra_info,
                                    std::int32_t extra_value) = 0;
};

// The user's choices kept in the settings store.
class AccChoiceStore {
public:
    virtual ~AccChoiceStore() = default;
    // Under the store's lock, in memory only: game_area becomes the selected
    // area of the game.
    virtual void set_area_game_selected(std::int32_t game_id, const std::string& game_area) = 0;
    // Remembers the node chosen for the area.
    virtual void add_node_record(std::int32_t area_game_id, const model::ServerInfo& node) = 0;
};

}  // namespace core
