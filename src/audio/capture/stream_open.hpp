#pragma once
// Bounded stream opening. One operating-system device open runs at a time (the stream-open gate,
// taken without waiting, so a hung open never queues further opens), each on the blocking pool with a
// reply limit. The gate permit travels with the open: a device that opens after its waiter gave up is
// closed again on the job's thread before the gate opens.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/build_os.hpp"
#include "rt/executor.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace qv::audio::capture {

inline constexpr std::chrono::seconds STREAM_OPEN_LIMIT{10};
inline constexpr std::string_view GATE_BUSY_MESSAGE = platform::macos_or_linux<std::string_view>(
    "Still waiting for the macOS audio service to finish opening a previous device. Restart your Mac if this "
    "persists, then reopen Quorvantelix.",
    "Still waiting for the sound server (PulseAudio) to finish opening a previous device. Restart the sound "
    "server or log out and back in if this persists, then reopen Quorvantelix.");

// The permit of STREAM_OPEN_GATE; releasing it (dropping) opens the gate. Move-only.
class GatePermit {
public:
    GatePermit() = default;
    GatePermit(GatePermit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    GatePermit& operator=(GatePermit&& o) noexcept {
        if (this != &o) {
            release();
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    ~GatePermit() { release(); }
    explicit operator bool() const { return held_; }

    // Takes the process-wide gate without waiting; an empty permit when it is taken.
    static GatePermit try_acquire();
    static bool is_free();

private:
    explicit GatePermit(bool held) : held_(held) {}
    void release();
    bool held_ = false;
};

std::string open_timeout_message(const std::string& device, long long seconds);
std::string open_failed_message(const std::string& device);
void log_late_open();

// Runs `open` on the blocking pool under the gate and waits at most `limit` for its result.
template <class T>
qv::expected<T, std::string> open_bounded(const std::string& device_name,
                                          std::function<qv::expected<T, std::string>()> open,
                                          std::chrono::milliseconds limit = STREAM_OPEN_LIMIT) {
    GatePermit permit = GatePermit::try_acquire();
    if (!permit) return qv::unexpected(std::string(GATE_BUSY_MESSAGE));

    struct Handoff {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;         // guarded by mu: the job has finished (with or without a result)
        bool waiter_gone = false;  // guarded by mu
        std::optional<std::pair<qv::expected<T, std::string>, GatePermit>> reply;  // guarded by mu
    };
    auto h = std::make_shared<Handoff>();
    auto job = [h, open = std::move(open), permit = std::move(permit)]() mutable {
        std::optional<qv::expected<T, std::string>> result;
        try {
            result.emplace(open());
        } catch (...) {
        }
        // A job that produced nothing opens the gate before its waiter hears of it.
        if (!result) {
            GatePermit release = std::move(permit);
        }
        std::optional<qv::expected<T, std::string>> late;
        {
            std::lock_guard g(h->mu);
            h->done = true;
            if (result && !h->waiter_gone) {
                h->reply.emplace(std::move(*result), std::move(permit));
            } else if (result) {
                late = std::move(result);
            }
            h->cv.notify_all();
        }
        if (late) {
            log_late_open();
            late.reset();  // a stream that did open closes here, before the gate opens
            GatePermit release = std::move(permit);
        }
    };
    auto fut = rt::spawn_blocking(std::move(job));
    (void)fut;

    std::unique_lock l(h->mu);
    if (!h->cv.wait_for(l, limit, [&] { return h->done; })) {
        h->waiter_gone = true;
        return qv::unexpected(open_timeout_message(
            device_name, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (!h->reply) return qv::unexpected(open_failed_message(device_name));
    auto reply = std::move(*h->reply);
    h->reply.reset();
    l.unlock();
    // Releasing the permit opens the gate; the result goes back unchanged.
    { GatePermit release = std::move(reply.second); }
    return std::move(reply.first);
}

}  // namespace qv::audio::capture
