#pragma once
// A translation lane: one per direction, running its jobs one at a time in the order they were
// queued, on one worker task of the run time. A worker idle for a second ends; the next submit
// starts a new one.
//
// - Every job belongs to a speech epoch. `submit` refuses a job older than the newest epoch the lane
//   has seen (`generation`, which only grows); a newer epoch empties the queue first.
// - At most 32 jobs wait behind the running one; the 33rd is refused (the caller reports it).
// - `reset` discards the waiting jobs of older epochs; a running job is not interrupted and finds
//   out by itself that it is stale.
// - `drain` queues a marker behind every waiting job; its future is true when the marker ran, false
//   when it was discarded first or the lane's epoch is not the one asked for.
// - Lock order: the lane's mutex before its waiting jobs' mutex. No job runs under either.
//
//   TranslationLane lane;
//   lane.submit(epoch, [] { translate(); });
//   bool drained = lane.drain(epoch).get();
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace qv::translation::dispatch {

inline constexpr std::size_t LANE_WAITING_LIMIT = 32;

using Job = std::function<void()>;

class TranslationLane {
public:
    TranslationLane() = default;
    // Ends the worker once the job it is running, if any, returns.
    ~TranslationLane();
    TranslationLane(const TranslationLane&) = delete;
    TranslationLane& operator=(const TranslationLane&) = delete;

    bool submit(std::uint64_t epoch, Job job);
    void reset(std::uint64_t epoch);
    std::future<bool> drain(std::uint64_t epoch);
    std::uint64_t generation() const { return generation_.load(); }

    struct WaitingJobs;

private:
    std::mutex mu_;
    std::shared_ptr<WaitingJobs> waiting_;  // guarded by mu_
    std::atomic<std::uint64_t> generation_{0};
};

// The two process-wide lanes.
TranslationLane& INBOUND();
TranslationLane& OUTBOUND();

}  // namespace qv::translation::dispatch
