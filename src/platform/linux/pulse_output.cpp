// Playback streams on the PulseAudio client API. Each stream runs its own threaded main loop and
// context, so its fill callback never queues behind device listings or another stream's work.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/linux/pulse_connection.hpp"

namespace qv::platform::linux_pulse {

namespace {

// Maps a sample format to the PulseAudio constant for this machine's byte order (the NE suffix).
// Anything outside these three gives nullopt, which open() turns into an error before a stream
// exists, so on_write only has to handle these three.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// The stream callbacks hold a bare pointer to this object and run on the loop thread with the loop
// lock held. open(), play(), pause() and the destructor take that lock and wait for or stop that
// thread, so none of them may be called from the fill or error callback.
class PulseOutput final : public OutputStream {
public:
    PulseOutput(std::unique_ptr<Connection> c, SampleFormat format, OutputDataCallback fill,
                StreamErrorCallback err)
        : conn_(std::move(c)), format_(format), fill_(std::move(fill)), on_error_(std::move(err)) {}
    ~PulseOutput() override {
        {
            LoopLock l(conn_->loop);
            // Goes before the connection because it clears the callbacks, which reach through
            // conn_ and this object. The pointer is null when open() failed before creating a
            // stream.
            if (stream_) release_stream(stream_);
            stream_ = nullptr;
        }
        conn_.reset();  // stops the loop thread: no callback runs after this
    }

    qv::expected<void, std::string> open(const std::string& sink, const StreamConfig& config,
                                         const OutputOptions& options) {
        auto format = pulse_format(config.format);
        if (!format) return qv::unexpected("Unsupported sample format: " + std::string(to_string(config.format)));
        pa_sample_spec ss{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        if (!pa_sample_spec_valid(&ss)) return qv::unexpected(std::string("Invalid stream configuration"));
        // One sample for each channel, so 4 bytes for 16-bit stereo. Set before the callbacks are
        // registered, because on_write divides by it.
        frame_bytes_ = pa_frame_size(&ss);
        LoopLock l(conn_->loop);
        stream_ = pa_stream_new(conn_->ctx, "Quorvantelix playback", &ss, nullptr);
        if (!stream_) return qv::unexpected(conn_->error());
        pa_stream_set_state_callback(stream_, &PulseOutput::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseOutput::on_write, this);
        pa_buffer_attr attr{};
        attr.maxlength = std::numeric_limits<std::uint32_t>::max();
        // The latency count is passed as microseconds. For example, 20000 at 48000 Hz in stereo
        // F32 is 960 frames of 8 bytes, so 7680 bytes. The fields set to the largest value leave
        // the choice to the server.
        attr.tlength = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(options.latency.count()), &ss));
        attr.prebuf = std::numeric_limits<std::uint32_t>::max();
        attr.minreq = std::numeric_limits<std::uint32_t>::max();
        // Corked means nothing plays until play(). With ADJUST_LATENCY the server treats tlength
        // as the whole latency, the sink's own buffer included.
        auto flags = PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY;
        // A stream that may not move fails when its sink goes away, and on_state then reports it.
        // Without the flag the server may move it to another sink.
        if (options.stay_on_device) flags |= PA_STREAM_DONT_MOVE;
        if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                       static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0)
            return qv::unexpected(conn_->error());
        // Waiting gives up the loop lock, so on_state can run and wake this thread. Failure also
        // ends the wait, so a refused stream does not use up the whole time limit.
        const bool settled = conn_->wait_locked([&] {
            auto st = pa_stream_get_state(stream_);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        if (!settled) return qv::unexpected(std::string("Timed out opening the audio stream"));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return qv::unexpected(conn_->error());
        // From here on a lost stream goes to on_error_; earlier failures are only returned. The
        // lock has been held since the state was checked, so no state change can slip in between.
        ready_ = true;
        return {};
    }

    qv::expected<void, std::string> play() override { return cork(false); }
    qv::expected<void, std::string> pause() override { return cork(true); }

private:
    qv::expected<void, std::string> cork(bool on) {
        LoopLock l(conn_->loop);
        // Once the server has ended the stream, both play() and pause() return this error instead
        // of sending a request.
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return qv::unexpected(std::string(DEVICE_NOT_AVAILABLE));
        if (!conn_->wait_op_locked(pa_stream_cork(stream_, on ? 1 : 0, &signal_stream_success, conn_->loop)))
            return qv::unexpected(conn_->error());
        return {};
    }

    static void on_write(pa_stream* s, std::size_t bytes, void* ud) {
        auto* self = static_cast<PulseOutput*>(ud);
        void* buf = nullptr;
        std::size_t n = bytes;
        if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf) return;
        // The server may offer a larger buffer than it asked for: write only what it asked for, in
        // whole frames.
        std::size_t len = std::min(n, bytes);
        // With 4-byte frames, a request for 4098 bytes and an offer of 8192 gives 4096 bytes,
        // which is 2048 I16 samples for the fill callback.
        len -= len % self->frame_bytes_;
        // Zero bytes are silence in all three formats, so whatever the fill callback leaves
        // untouched plays as silence.
        std::memset(buf, 0, len);
        const std::size_t width = self->format_ == SampleFormat::I16 ? 2 : 4;
        if (self->fill_) self->fill_(OutputBuffer{self->format_, buf, len / width});
        pa_stream_write(s, buf, len, nullptr, 0, PA_SEEK_RELATIVE);
    }

    static void on_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseOutput*>(ud);
        pa_threaded_mainloop_signal(self->conn_->loop, 0);
        auto st = pa_stream_get_state(s);
        // Reported at most once, and only for a stream that open() returned as ready. Our own
        // release clears this callback first, so closing the stream is not reported as an error.
        if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->ready_ && !self->reported_) {
            // The server ended the stream: its sink was removed (the stream stays on its device) or
            // the server went away.
            self->reported_ = true;
            if (self->on_error_) self->on_error_(std::string(DEVICE_NOT_AVAILABLE));
        }
    }

    std::unique_ptr<Connection> conn_;
    SampleFormat format_;
    std::size_t frame_bytes_ = 4;
    pa_stream* stream_ = nullptr;  // guarded by the loop lock
    OutputDataCallback fill_;
    StreamErrorCallback on_error_;
    bool ready_ = false;     // guarded by the loop lock
    bool reported_ = false;  // guarded by the loop lock
};

}  // namespace

qv::expected<std::unique_ptr<OutputStream>, std::string> open_pulse_output(const std::string& sink,
                                                                           const StreamConfig& config,
                                                                           const OutputOptions& options,
                                                                           OutputDataCallback fill,
                                                                           StreamErrorCallback on_error) {
    auto c = Connection::open("Quorvantelix", "qv-pulse-out");
    if (!c) return qv::unexpected(c.error());
    auto out = std::make_unique<PulseOutput>(std::move(*c), config.format, std::move(fill), std::move(on_error));
    // On failure the lock inside open() is already released, and leaving this function destroys
    // the object, which releases the stream and stops its loop thread.
    if (auto r = out->open(sink, config, options); !r) return qv::unexpected(r.error());
    return std::unique_ptr<OutputStream>(std::move(out));
}

}  // namespace qv::platform::linux_pulse
