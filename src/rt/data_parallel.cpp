/*
 * Hands the indices of queued batches to a fixed set of worker threads. for_each_index() queues a
 * batch and sleeps; workers claim one index at a time from the front batch under the shared mutex,
 * run it unlocked and count it done, and the last one wakes the caller. The destructor raises a
 * stop flag that workers obey once the queue is empty.
 */
#include "rt/data_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace qv::rt {

namespace {

struct Batch {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::size_t next = 0;  // guarded by State::mu
    std::size_t done = 0;  // guarded by State::mu
};

}  // namespace

struct DataParallelPool::State {
    std::mutex mu;
    std::condition_variable work;              // a batch was queued, or the pool stops
    std::condition_variable finished;          // an index finished
    std::deque<std::shared_ptr<Batch>> queue;  // guarded by mu; batches with indices left to claim
    bool stopping = false;                     // guarded by mu
    std::vector<std::thread> workers;

    void run() {
        std::unique_lock lock(mu);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            // Waking to an empty queue means the pool is stopping; while batches remain, a
            // stopping pool keeps claiming from them.
            if (queue.empty()) return;
            std::shared_ptr<Batch> batch = queue.front();
            const std::size_t index = batch->next++;
            // With n = 3 the third claim raises next to 3 and unqueues the batch while its indices
            // may still be running; the shared_ptr copies keep it alive.
            if (batch->next >= batch->n) queue.pop_front();
            lock.unlock();
            try {
                (*batch->fn)(index);
            } catch (const std::exception& e) {
                qv::log::error("app_lib::rt::data_parallel", "Data-parallel task failed: {}", e.what());
            } catch (...) {
                qv::log::error("app_lib::rt::data_parallel", "Data-parallel task failed");
            }
            lock.lock();
            // An index that threw counts too, or the caller would wait forever. Callers of
            // different batches share this condition variable, hence notify_all.
            if (++batch->done == batch->n) finished.notify_all();
        }
    }
};

DataParallelPool::DataParallelPool(std::size_t threads) : state_(std::make_shared<State>()) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) state_->workers.emplace_back([s = state_.get()] { s->run(); });
}

DataParallelPool::~DataParallelPool() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->work.notify_all();
    for (auto& t : state_->workers) t.join();
}

std::size_t DataParallelPool::threads() const { return state_->workers.size(); }

void DataParallelPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    auto batch = std::make_shared<Batch>();
    // A plain pointer is enough: this call returns only after the last index is done.
    batch->fn = &fn;
    batch->n = n;
    std::unique_lock lock(state_->mu);
    state_->queue.push_back(batch);
    state_->work.notify_all();
    state_->finished.wait(lock, [&] { return batch->done == batch->n; });
}

DataParallelPool& data_parallel_pool() {
    // hardware_concurrency() may return 0 when the count is unknown.
    static DataParallelPool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace qv::rt
