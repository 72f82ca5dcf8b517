#pragma once
// Pieces shared by the PulseAudio backends: the loop lock, a private threaded main loop with its own
// connected context (for objects whose callbacks must never queue behind another object's work),
// operation completion callbacks, and the release of a stream.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_host.hpp"
#include "util/expected.hpp"

namespace qv::platform::linux_pulse {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{8000};

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

// With the loop lock held: waits until done() or `limit` (timed on the context, when there is one).
template <class Pred>
bool wait_on_loop(pa_threaded_mainloop* loop, pa_context* ctx, std::chrono::milliseconds limit, Pred done) {
    struct Tick {
        pa_threaded_mainloop* loop;
        bool fired = false;
    } tick{loop};
    pa_time_event* ev = nullptr;
    if (ctx) {
        ev = pa_context_rttime_new(
            ctx, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
                auto* t = static_cast<Tick*>(ud);
                t->fired = true;
                pa_threaded_mainloop_signal(t->loop, 0);
            },
            &tick);
    }
    while (!done() && !tick.fired) pa_threaded_mainloop_wait(loop);
    if (ev) pa_threaded_mainloop_get_api(loop)->time_free(ev);
    return done();
}

// With the loop lock held: waits for an operation to finish (cancelled at the limit) and releases it.
inline bool wait_on_operation(pa_threaded_mainloop* loop, pa_context* ctx, std::chrono::milliseconds limit,
                              pa_operation* op) {
    if (!op) return false;
    const bool ok = wait_on_loop(loop, ctx, limit, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

// With the loop lock held: disconnects and releases a context (no callback of it runs afterwards).
inline void release_context(pa_context*& ctx) {
    if (!ctx) return;
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    ctx = nullptr;
}

// A threaded main loop with a connected context.
class Connection {
public:
    // `name` is the client's name on the server, `thread` the loop thread's name.
    static qv::expected<std::unique_ptr<Connection>, std::string> open(const char* name, const char* thread) {
        std::unique_ptr<Connection> c(new Connection());
        c->loop = pa_threaded_mainloop_new();
        if (!c->loop) return qv::unexpected(std::string("Could not create an audio server main loop"));
        pa_threaded_mainloop_set_name(c->loop, thread);
        if (pa_threaded_mainloop_start(c->loop) < 0)
            return qv::unexpected(std::string("Could not start the audio loop"));
        LoopLock l(c->loop);
        c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), name);
        if (!c->ctx) return qv::unexpected(std::string("Could not create an audio server context"));
        pa_context_set_state_callback(
            c->ctx,
            [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<Connection*>(ud)->loop, 0); },
            c.get());
        if (pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return qv::unexpected(c->error());
        const bool settled = c->wait_locked([&] {
            auto st = pa_context_get_state(c->ctx);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!settled) return qv::unexpected(std::string("Timed out connecting to the audio server"));
        if (pa_context_get_state(c->ctx) != PA_CONTEXT_READY) return qv::unexpected(c->error());
        return c;
    }

    ~Connection() {
        if (!loop) return;
        {
            LoopLock l(loop);
            release_context(ctx);
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    std::string error() const {
        return ctx ? pa_strerror(pa_context_errno(ctx)) : "Not connected to the audio server";
    }

    // With the loop lock held: waits until done() or the time limit.
    template <class Pred>
    bool wait_locked(Pred done, std::chrono::milliseconds limit = CONNECT_TIMEOUT) {
        return wait_on_loop(loop, ctx, limit, done);
    }
    bool wait_op_locked(pa_operation* op) { return wait_on_operation(loop, ctx, CONNECT_TIMEOUT, op); }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

private:
    Connection() = default;
};

// Completion callbacks that wake the waiter of an operation (the loop is their user data).
inline void signal_success(pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
inline void signal_stream_success(pa_stream*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

inline void release_stream(pa_stream* s) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
}

// A playback stream on the sink `sink` (the server's default when empty) with a connection of its own.
qv::expected<std::unique_ptr<OutputStream>, std::string> open_pulse_output(const std::string& sink,
                                                                           const StreamConfig& config,
                                                                           const OutputOptions& options,
                                                                           OutputDataCallback fill,
                                                                           StreamErrorCallback on_error);

}  // namespace qv::platform::linux_pulse
