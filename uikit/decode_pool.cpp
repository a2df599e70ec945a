/*
 * Runs picture-decoding jobs on threads started as needed, all sharing one mutex that guards two
 * queues, with shown pictures always taken before checks. submit queues an entry and starts a
 * thread while waiting jobs outnumber idle threads. Each thread in run_thread takes one entry,
 * runs it outside the lock with the stop flag, and wakes idle_ waiters once nothing is queued or
 * running. end sets the flag, drops the queued entries and waits for the running ones; the
 * destructor ends the pool, then sets quit_ and joins.
 */
#include "uikit/decode_pool.h"

#include <system_error>

#include "utilities/util/util_log.h"

namespace uikit {

DecodePool& DecodePool::instance() {
    // Lives as long as the process: a decoding given up at the end may still
    // be returning when the exit's handlers run.
    static DecodePool* pool = new DecodePool(kThreads, kQueueMax);
    return *pool;
}

DecodePool::DecodePool(int threads, std::size_t queue_max)
    : max_threads_(threads < 1 ? 1 : threads), queue_max_(queue_max) {}

DecodePool::~DecodePool() {
    std::unique_lock<std::mutex> lock(mutex_);
    quit_ = true;
    lock.unlock();
    end(std::chrono::hours(1));
    lock.lock();
    // The wake-up comes after end has emptied both queues, so each waiting thread sees quit_ with
    // nothing queued and returns. The threads are moved out under the lock and joined without it,
    // because a finishing thread must take mutex_ again.
    work_.notify_all();
    std::vector<std::thread> threads = std::move(threads_);
    lock.unlock();
    for (std::thread& t : threads)
        t.join();
}

bool DecodePool::submit(Job job, Kind kind, std::function<void()> dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_.load() || quit_)
        return false;
    // Both queues share one bound: with kQueueMax 256, 200 shown plus 56 checks already refuses
    // the next job of either kind.
    if (shown_.size() + checks_.size() >= queue_max_) {
        LOG_ERROR("picture decoding queue full (%zu): a picture is not decoded now", queue_max_);
        return false;
    }
    (kind == Kind::kShown ? shown_ : checks_).push_back(Entry{std::move(job), std::move(dropped)});
    // A thread more while more jobs wait than threads are free for them.
    if (shown_.size() + checks_.size() > static_cast<std::size_t>(idle_threads_) &&
        static_cast<int>(threads_.size()) < max_threads_) {
        try {
            threads_.emplace_back([this] { run_thread(); });
            // The new thread counts as idle before it reaches its wait, so a second submit made
            // before it takes a job compares against it. First submit: 1 waiting > 0 idle starts a
            // thread; second: 2 > 1 starts another.
            ++idle_threads_;
        } catch (const std::system_error& e) {
            // The threads already started take it; with none it waits for
            // the next submit.
            LOG_ERROR("picture decoding thread cannot be started: %s", e.what());
        }
    }
    work_.notify_one();
    return true;
}

void DecodePool::run_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return quit_ || !shown_.empty() || !checks_.empty(); });
        if (quit_ && shown_.empty() && checks_.empty())
            return;
        std::deque<Entry>& from = !shown_.empty() ? shown_ : checks_;
        Entry entry = std::move(from.front());
        from.pop_front();
        --idle_threads_;
        ++running_;
        lock.unlock();
        // The job runs unlocked so submits and other threads go on meanwhile; stop_ is passed by
        // reference, so end's store reaches a job already running.
        entry.job(stop_);
        entry = Entry{};  // what the job holds goes before the pool says it is idle
        lock.lock();
        --running_;
        ++idle_threads_;
        // end waits on this same condition for running_ == 0; it still wakes, because end has
        // already emptied both queues by then.
        if (running_ == 0 && shown_.empty() && checks_.empty())
            idle_.notify_all();
    }
}

bool DecodePool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout,
                          [this] { return running_ == 0 && shown_.empty() && checks_.empty(); });
}

bool DecodePool::end(std::chrono::milliseconds wait) {
    std::deque<Entry> dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    stop_.store(true);
    for (std::deque<Entry>* q : {&shown_, &checks_}) {
        for (Entry& e : *q)
            dropped.push_back(std::move(e));
        q->clear();
    }
    lock.unlock();
    // The dropped callbacks run outside the lock, so one may call submit (refused, as stop_ is
    // set) or queued without deadlocking.
    for (Entry& e : dropped)
        if (e.dropped)
            e.dropped();
    // The dropped entries' jobs are destroyed here, still outside the lock.
    dropped.clear();
    lock.lock();
    if (idle_.wait_for(lock, wait, [this] { return running_ == 0; }))
        return true;
    LOG_ERROR("pictures still decoding at the end after %lld ms",
              static_cast<long long>(wait.count()));
    return false;
}

void DecodePool::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the stop flag is cleared: threads already started stay and take the next jobs.
    stop_.store(false);
}

int DecodePool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

std::size_t DecodePool::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.size() + checks_.size();
}

}  // namespace uikit
