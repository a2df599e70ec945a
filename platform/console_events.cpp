#include "platform/console_events.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/crash_report.h"
#include "platform/win_errors.h"

namespace plat {
namespace {

sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process the way the signal would have without the handler.
[[noreturn]] void default_action(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Not reached: the signal's default action ends the process.
    _exit(128 + sig);
}

void wait_loop(ConsoleCtrlHandler handler) {
    install_crash_stack_for_thread();
    const sigset_t set = console_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        const int event = console_event_of_signal(sig);
        if (event < 0)
            continue;
        const bool handled = handler(static_cast<std::uint32_t>(event));
        if (!handled ||
            (event != static_cast<int>(kCtrlCEvent) && event != static_cast<int>(kCtrlBreakEvent)))
            default_action(sig);
    }
}

}  // namespace

int console_event_of_signal(int sig) {
    switch (sig) {
        case SIGINT:
            return kCtrlCEvent;
        case SIGQUIT:
            return kCtrlBreakEvent;
        case SIGHUP:
            return kCtrlCloseEvent;
        case SIGTERM:
            return kCtrlShutdownEvent;
        default:
            return -1;
    }
}

int block_console_signals() {
    const sigset_t set = console_signals();
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        set_last_error(error_from_errno(rc));
        return -1;
    }
    return 0;
}

int set_console_ctrl_handler(ConsoleCtrlHandler handler) {
    if (!handler) {
        set_last_error(kErrorInvalidParameter);
        return -1;
    }
    try {
        std::thread(wait_loop, handler).detach();
    } catch (const std::system_error& e) {
        set_last_error(error_from_errno(e.code().value()));
        return -1;
    }
    return 0;
}

}  // namespace plat
