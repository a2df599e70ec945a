#include "engine/net_sock/dispatcher_listeners.h"

#include <mutex>

namespace {

struct Published {
    std::mutex lock;
    DispatcherListeners listeners;
};

Published& published() {
    static auto* instance = new Published;
    return *instance;
}

}  // namespace

void publish_dispatcher_listeners(const DispatcherListeners& listeners) {
    std::lock_guard<std::mutex> guard(published().lock);
    published().listeners = listeners;
}

DispatcherListeners dispatcher_listeners() {
    std::lock_guard<std::mutex> guard(published().lock);
    return published().listeners;
}
