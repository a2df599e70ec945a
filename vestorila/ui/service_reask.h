// What the start-up could not get for want of the service (an outage at
// start: no connection, no whole answer, a 5xx status), asked again once the
// service answers again: the main window calls service_answered() when a
// sign-in or a heart beat succeeds. Each thing that went unanswered is asked
// again once per such answer; what goes unanswered again is noted again and
// waits for the next one, and nothing that was answered (even with a
// refusal) is asked again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class ServiceReask {
public:
    enum Item : unsigned {
        kStartUp = 1,      // "client_start_up": the advertisements and the update record
        kNotices = 2,      // the notice list
        kConfigFiles = 4,  // the configuration files ("/config/*.qb") the refresh missed
    };

    // What asking again does; each runs on the re-ask thread and notes its
    // item again (note_unanswered) when it goes unanswered again.
    struct Actions {
        std::function<void()> start_up;
        std::function<void()> notices;
        std::function<void()> config_files;
        // Pictures (the games', the advertisements') that failed for want of
        // the service: their own managers keep them; asked on every answer.
        std::function<void()> pictures;
    };

    // Over the process's managers; lives as long as the process.
    static ServiceReask& instance();

    explicit ServiceReask(Actions actions);
    // Waits for a run under way.
    ~ServiceReask();
    ServiceReask(const ServiceReask&) = delete;
    ServiceReask& operator=(const ServiceReask&) = delete;

    // item went unanswered. Any thread.
    void note_unanswered(Item item);
    bool noted(Item item) const;

    // The service answered: the noted items and the pictures are asked again
    // on a thread of its own, and the notes cleared. While a run is under way
    // (an update question may wait for the user) nothing more is started.
    // Interface thread (or any one thread).
    void service_answered();

    // Waits until no run is under way (tests); false at the time-out.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    void run(unsigned items);

    Actions actions_;
    mutable std::mutex mu_;
    std::condition_variable idle_;
    unsigned noted_ = 0;
    bool running_ = false;
};
