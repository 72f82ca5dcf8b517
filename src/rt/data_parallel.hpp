#pragma once
// A data-parallel pool: a fixed set of worker threads that run the indices 0..n-1 of one call to
// for_each_index and return only when every index has run. Calls from several threads share the
// workers; their batches are served in arrival order. The function must not throw (an escaping
// exception is caught at the worker's edge, logged, and the index counts as done).
//
// Work whose result must not depend on scheduling writes each index's result to its own slot and
// reads the slots in index order after the call, so the outcome is the same for any thread count.
#include <cstddef>
#include <functional>
#include <memory>

namespace qv::rt {

class DataParallelPool {
public:
    // `threads` workers (at least one).
    explicit DataParallelPool(std::size_t threads);
    ~DataParallelPool();  // joins the workers after the queued batches have run
    DataParallelPool(const DataParallelPool&) = delete;
    DataParallelPool& operator=(const DataParallelPool&) = delete;

    void for_each_index(std::size_t n, const std::function<void(std::size_t)>& fn);
    std::size_t threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide pool, one worker per hardware thread, created on first use.
DataParallelPool& data_parallel_pool();

}  // namespace qv::rt
