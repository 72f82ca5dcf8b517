// The system-audio tap on the PulseAudio client API. It runs its own threaded main loop and context,
// so its callbacks never queue behind another object's work.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include "platform/linux/pulse_connection.hpp"
#include "platform/process_tap.hpp"
#include "util/log.hpp"

namespace qv::platform {

namespace {

using linux_pulse::Connection;
using linux_pulse::LoopLock;
using linux_pulse::release_stream;
using linux_pulse::signal_success;

constexpr std::string_view TARGET = "app_lib::platform::pulse_tap";

class PulseTap final : public ProcessTap {
public:
    // The excluded process id is kept as text because PulseAudio reports a stream's process id as
    // a string property, so on_input can compare the two without parsing.
    PulseTap(std::unique_ptr<Connection> c, std::uint32_t rate, pid_t excluded, TapDataCallback cb)
        : conn_(std::move(c)), rate_(rate), excluded_(std::to_string(excluded)), on_data_(std::move(cb)) {}

    // Everything the callbacks use is taken down under the loop lock, so no callback runs halfway
    // through it. The inner scope gives the lock back before conn_ goes, because the loop thread
    // needs that lock to finish. The explicit reset matters too: conn_ is declared before follows_
    // and mixed_, so by default it would be destroyed after them, with the loop still running.
    ~PulseTap() override {
        {
            LoopLock l(conn_->loop);
            closing_ = true;
            if (tick_) pa_threaded_mainloop_get_api(conn_->loop)->time_free(tick_);
            tick_ = nullptr;
            pa_context_set_subscribe_callback(conn_->ctx, nullptr, nullptr);
            for (auto& [idx, f] : follows_) release_stream(f->stream);
            follows_.clear();
        }
        conn_.reset();  // stops the loop thread: no callback runs after this
    }

    std::uint32_t sample_rate() const override { return rate_; }
    std::size_t followed_streams() const override { return followed_.load(); }

    // Subscribes before listing, so a stream that starts between the two steps is reported by at
    // least one of them. One reported by both does no harm, since on_input returns early for an
    // input it already follows. When a step fails, the tick and the callback stay registered until
    // the destructor removes them.
    qv::expected<void, std::string> start() {
        LoopLock l(conn_->loop);
        pa_context_set_subscribe_callback(conn_->ctx, &PulseTap::on_event, this);
        started_ = std::chrono::steady_clock::now();
        tick_ = pa_context_rttime_new(conn_->ctx, pa_rtclock_now() + TICK_USEC, &PulseTap::on_tick, this);
        if (!conn_->wait_op_locked(pa_context_subscribe(conn_->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                                        &signal_success, conn_->loop)))
            return qv::unexpected(conn_->error());
        if (!conn_->wait_op_locked(
                pa_context_get_sink_input_info_list(conn_->ctx, &PulseTap::on_input, this)))
            return qv::unexpected(conn_->error());
        return {};
    }

private:
    // One captured playback stream. The stream's callbacks hold a raw pointer to it, so it lives
    // behind a unique_ptr, whose target keeps its address when the map changes.
    struct Follow {
        PulseTap* tap = nullptr;
        std::uint32_t input = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        pa_stream* stream = nullptr;
        std::deque<float> queue;  // converted samples not yet summed
        // Set by on_state and read by on_input, which then rebuilds the capture even though the
        // sink is unchanged.
        bool dead = false;
    };
    // Carries the input's index across the asynchronous sink query, whose reply describes only the
    // sink. on_input allocates it and on_sink frees it.
    struct SinkLookup {
        PulseTap* tap;
        std::uint32_t input;
    };

    static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
        auto* self = static_cast<PulseTap*>(ud);
        if (self->closing_) return;
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        // A removed input can no longer be queried, so it is dropped by index alone. New and
        // changed inputs both take the query below, and on_input decides whether anything has to
        // be done.
        if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->drop(idx);
            return;
        }
        // The unref gives up only our reference; the request goes on and on_input still gets the
        // reply.
        if (auto* op = pa_context_get_sink_input_info(c, idx, &PulseTap::on_input, self))
            pa_operation_unref(op);
    }

    static void on_input(pa_context* c, const pa_sink_input_info* i, int eol, void* ud) {
        auto* self = static_cast<PulseTap*>(ud);
        // Signalled on each call, the end marker included, so that a thread waiting on the loop
        // for the initial list can check its operation again.
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
        if (eol || !i || self->closing_) return;
        // A stream that names no process id cannot be matched with the excluded one and is
        // followed.
        const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (pid && self->excluded_ == pid) {
            self->drop(i->index);  // our own playback never reaches the tap
            return;
        }
        // Many change events, such as a volume change, leave the sink as it was, and the running
        // capture is kept. If the input moved from sink 1 to sink 2, the old capture is dropped
        // and a new one is opened on sink 2's monitor.
        auto it = self->follows_.find(i->index);
        if (it != self->follows_.end() && it->second->sink == i->sink && !it->second->dead) return;
        self->drop(i->index);
        auto* lookup = new SinkLookup{self, i->index};
        // From here the lookup belongs to on_sink. If no request could be made, no reply will come
        // to free it, so it is deleted below.
        auto* op = pa_context_get_sink_info_by_index(c, i->sink, &PulseTap::on_sink, lookup);
        if (op) {
            pa_operation_unref(op);
        } else {
            delete lookup;
        }
    }

    static void on_sink(pa_context* c, const pa_sink_info* s, int eol, void* ud) {
        auto* lookup = static_cast<SinkLookup*>(ud);
        PulseTap* self = lookup->tap;
        // The closing call, at the end of the list or on an error, is the one that frees the
        // lookup. The early returns further down therefore leave it alone.
        if (eol) {
            delete lookup;
            return;
        }
        // Two quick changes of one input can have two lookups under way; the second reply finds
        // the input already followed and stops here.
        if (!s || self->closing_ || self->follows_.count(lookup->input)) return;
        // Asking for mono floats at the tap's rate leaves mixing down and resampling to the
        // server, so emit_due can add the queues sample by sample.
        pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, self->rate_, 1};
        pa_stream* st = pa_stream_new(c, "Quorvantelix system audio", &ss, nullptr);
        if (!st) return;
        auto f = std::make_unique<Follow>();
        f->tap = self;
        f->input = lookup->input;
        f->sink = s->index;
        f->stream = st;
        // This must come before the connect. It narrows the sink's monitor to this one input;
        // otherwise the capture would hold everything played on the sink.
        if (pa_stream_set_monitor_stream(st, lookup->input) < 0) {
            pa_stream_unref(st);
            return;
        }
        pa_stream_set_read_callback(st, &PulseTap::on_read, f.get());
        pa_stream_set_state_callback(st, &PulseTap::on_state, f.get());
        pa_buffer_attr attr{};
        attr.maxlength = std::numeric_limits<std::uint32_t>::max();
        // Asks for fragments of 10 ms, the length of a tick: at 48000 Hz that is 480 samples of 4
        // bytes, or 1920 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &ss));
        // The server may not move the capture to another source. When the playback moves, on_input
        // replaces the capture instead.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(st, s->monitor_source_name, &attr, flags) < 0) {
            release_stream(st);
            return;
        }
        qv::log::info(TARGET, "System audio: following playback stream {} on '{}'", lookup->input,
                      s->description ? s->description : "");
        self->follows_[lookup->input] = std::move(f);
        self->followed_ = self->follows_.size();
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* f = static_cast<Follow*>(ud);
        auto st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            f->dead = true;  // removed by the sink input's own remove event, or replaced on its next change
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* ud) {
        auto* f = static_cast<Follow*>(ud);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            // Zero bytes means there is nothing to read, and such a result must not be followed by
            // a drop. A null pointer with a size is a gap in the recording; filling it with zeros
            // keeps the later samples at their place in time.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            const std::size_t n = bytes / sizeof(float);
            if (data) {
                const auto* p = static_cast<const float*>(data);
                f->queue.insert(f->queue.end(), p, p + n);
            } else {
                f->queue.insert(f->queue.end(), n, 0.0f);  // a hole
            }
            pa_stream_drop(s);
        }
    }

    void drop(std::uint32_t input) {
        auto it = follows_.find(input);
        if (it == follows_.end()) return;
        // The stream is released before its Follow is erased, since its callbacks point to that
        // Follow.
        release_stream(it->second->stream);
        follows_.erase(it);
        followed_ = follows_.size();
    }

    // The tap runs on the clock, as a device does: every tick it emits the audio of the time that
    // passed, summing what each followed stream has delivered by then (silence when nothing plays).
    // A stream's late fragments are mixed at the next tick; a backlog beyond the limit is dropped.
    static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
        auto* self = static_cast<PulseTap*>(ud);
        if (self->closing_) return;
        self->emit_due();
        // A time event fires once, so each tick arms the next one.
        pa_context_rttime_restart(self->conn_->ctx, e, pa_rtclock_now() + TICK_USEC);
    }

    void emit_due() {
        // The target is counted from the start, not added up tick by tick, so late ticks cause no
        // drift. At 48000 Hz, 25 ms after the start with 480 samples emitted, the target is 1200
        // and this block holds 720.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const auto target = static_cast<std::uint64_t>(elapsed * rate_);
        if (target <= emitted_) return;
        const std::size_t k = static_cast<std::size_t>(target - emitted_);
        mixed_.assign(k, 0.0f);
        // A fifth of a second may wait in a queue beyond this block; the oldest samples go first.
        // At 48000 Hz the limit is 9600: with 12000 queued and k = 480, 1920 are dropped, 480 are
        // mixed and 9600 remain.
        const std::size_t backlog_limit = rate_ / 5;
        for (auto& [i, f] : follows_) {
            if (f->queue.size() > k + backlog_limit) {
                f->queue.erase(f->queue.begin(), f->queue.begin() + static_cast<std::ptrdiff_t>(
                                                                        f->queue.size() - k - backlog_limit));
            }
            // A stream that has delivered less than k adds what it has, and the rest of its share
            // stays silent.
            const std::size_t take = std::min(k, f->queue.size());
            for (std::size_t j = 0; j < take; ++j) mixed_[j] += f->queue[j];
            f->queue.erase(f->queue.begin(), f->queue.begin() + static_cast<std::ptrdiff_t>(take));
        }
        emitted_ = target;
        // The listener runs on the loop thread with the loop lock held, so a slow one delays the
        // reads and the next tick. The buffer is reused at the next tick, so the samples must be
        // copied if they are kept.
        if (on_data_) on_data_(mixed_.data(), mixed_.size());
    }

    static constexpr pa_usec_t TICK_USEC = 10'000;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // Samples handed out since started_, silence included.
    std::uint64_t emitted_ = 0;      // guarded by the loop lock
    pa_time_event* tick_ = nullptr;  // guarded by the loop lock

    std::unique_ptr<Connection> conn_;
    std::uint32_t rate_;
    std::string excluded_;
    TapDataCallback on_data_;
    bool closing_ = false;                                      // guarded by the loop lock
    std::map<std::uint32_t, std::unique_ptr<Follow>> follows_;  // guarded by the loop lock
    std::vector<float> mixed_;                                  // guarded by the loop lock
    // Atomic because followed_streams() reads it without the loop lock; it is updated whenever
    // follows_ gains or loses an entry.
    std::atomic<std::size_t> followed_{0};
};

}  // namespace

qv::expected<std::unique_ptr<ProcessTap>, std::string> open_process_tap(std::uint32_t sample_rate,
                                                                        pid_t excluded_pid,
                                                                        TapDataCallback on_data) {
    auto c = Connection::open("Quorvantelix system audio", "qv-pulse-tap");
    if (!c) return qv::unexpected(c.error());
    auto tap = std::make_unique<PulseTap>(std::move(*c), sample_rate, excluded_pid, std::move(on_data));
    // On failure the tap is destroyed here, after start() has given up the loop lock that the
    // destructor takes again.
    if (auto r = tap->start(); !r) return qv::unexpected(r.error());
    return std::unique_ptr<ProcessTap>(std::move(tap));
}

}  // namespace qv::platform
