#pragma once
// One connection to the PulseAudio server for one object of ours: its own threaded main loop and a
// connected context, so that object's callbacks never queue behind another object's work. Waits on
// the server happen with the loop lock held and are bounded.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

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

// A threaded main loop with a connected context.
class Connection {
public:
    // `client` is the name the server shows for us, `thread` the loop thread's name.
    static qv::expected<std::unique_ptr<Connection>, std::string> open(const char* client,
                                                                       const char* thread) {
        std::unique_ptr<Connection> c(new Connection());
        c->loop = pa_threaded_mainloop_new();
        if (!c->loop) return qv::unexpected(std::string("Could not create an audio server main loop"));
        pa_threaded_mainloop_set_name(c->loop, thread);
        if (pa_threaded_mainloop_start(c->loop) < 0)
            return qv::unexpected(std::string("Could not start the audio loop"));
        LoopLock l(c->loop);
        c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), client);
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

    // Disconnects and stops the loop thread: no callback of this connection runs after it returns.
    // Must not run on the loop thread.
    ~Connection() {
        if (!loop) return;
        {
            LoopLock l(loop);
            if (ctx) {
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
                pa_context_unref(ctx);
                ctx = nullptr;
            }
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

    // With the loop lock held: waits for an operation to finish; false when it could not start, or
    // was cancelled at the time limit.
    bool wait_op_locked(pa_operation* op) {
        if (!op) return false;
        const bool ok = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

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

}  // namespace qv::platform::linux_pulse
