/*
 * Starts detached pthreads with a chosen stack size. start_detached_thread moves the body onto the
 * heap and passes the pointer to run_body, which takes ownership and frees it once the body
 * returns; when pthread_create fails, the starter deletes it instead, so the body is freed exactly
 * once either way.
 */
#include "platform/thread_start.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/sanitizers.h"
#include "platform/win_errors.h"

namespace plat {
namespace {

#if defined(VESTORILA_UNDER_ASAN)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

constexpr std::size_t kFlowThreadStack = 256 * 1024;

void* run_body(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

}  // namespace

std::size_t flow_thread_stack_bytes() {
    return kFlowThreadStack * kSanitizerFactor;
}

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
    const long page_size = sysconf(_SC_PAGESIZE);
    // A failed sysconf falls back to 4096-byte pages.
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = stack_bytes < least ? least : stack_bytes;
    // Rounds up to whole pages: with 4096-byte pages, 300000 bytes becomes 74 pages, 303104 bytes.
    size = (size + page - 1) / page * page;

    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        err = pthread_attr_setstacksize(&attr, size);
        if (err == 0)
            err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (err == 0) {
            auto* owned = new std::function<void()>(std::move(body));
            pthread_t thread;
            err = pthread_create(&thread, &attr, run_body, owned);
            if (err != 0)
                delete owned;
        }
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        // The pthread calls return their error instead of setting errno, so it is copied there for
        // set_last_error_from_errno.
        errno = err;
        set_last_error_from_errno();
        return false;
    }
    return true;
}

}  // namespace plat
