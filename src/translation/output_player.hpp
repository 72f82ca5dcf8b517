#pragma once
// OutputPlayer: plays one StreamingAudio to its end on a named output device (blank: the default
// device), resampling on the fly. It keeps its stream open across utterances while the device and its
// configuration stay the same, lets one utterance at a time play on a device, and ends a playback that
// was cancelled, lost its device, stopped getting callbacks or never finished. Each playback thread
// owns one player; the render callback runs on the audio layer's thread and only tries locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"
#include "translation/streaming_audio.hpp"
#include "util/expected.hpp"

namespace qv::translation {

// Shared between an open stream's callbacks and its player.
struct OutputSlot {
    std::mutex buffer_lock;
    std::shared_ptr<StreamingAudio> buffer;  // the utterance now playing; guarded by buffer_lock
    std::mutex error_lock;
    std::optional<std::string> stream_error;  // guarded by error_lock
    std::atomic<std::uint64_t> callbacks{0};

    std::optional<std::string> error() {
        std::lock_guard g(error_lock);
        return stream_error;
    }
};

// The stream a player keeps open.
struct OpenOutput {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    platform::SampleFormat format = platform::SampleFormat::F32;
    std::shared_ptr<OutputSlot> slot;
    std::unique_ptr<platform::OutputStream> stream;
};

struct StreamStats {
    std::string device;
    std::uint64_t frames_played = 0;
    float rms = 0;
    std::optional<std::chrono::steady_clock::time_point> first_nonsilent_at;
    std::uint64_t underrun_frames = 0;
};

// The lock of one output device, shared by every player that targets it while one holds it.
std::shared_ptr<std::mutex> device_lock(const std::string& name);

// The render callback of a player's stream: fills `out` (I16 or F32) from the slot's current buffer.
void render_output(OutputSlot& slot, const platform::OutputBuffer& out, std::uint32_t device_rate,
                   std::uint16_t channels);
// The error callback: records "output stream failed: {}" and fails the current buffer with it.
void output_stream_failed(OutputSlot& slot, const std::string& error);

class OutputPlayer {
public:
    struct Limits {
        std::chrono::milliseconds callbacks_stall{2'000};  // "output device stopped delivering callbacks"
        std::chrono::milliseconds playback{180'000};       // "streamed playback timed out"
        std::chrono::microseconds stream_latency{20'000};  // asked of the audio server
    };

    explicit OutputPlayer(std::shared_ptr<platform::AudioHost> host);
    OutputPlayer(std::shared_ptr<platform::AudioHost> host, Limits limits);
    ~OutputPlayer();
    OutputPlayer(const OutputPlayer&) = delete;
    OutputPlayer& operator=(const OutputPlayer&) = delete;

    // Plays `buffer` to its end on `device_name`. `on_start` runs at most once, just before the buffer
    // goes to the stream. With a trace id, "playback_first_nonzero" is marked at the instant the first
    // audible sample was rendered.
    qv::expected<StreamStats, std::string> play(const std::string& device_name,
                                                const std::shared_ptr<StreamingAudio>& buffer,
                                                const std::function<void()>& on_start,
                                                const std::optional<std::string>& trace_id = std::nullopt);

    // Stops and releases the open stream, if any.
    void close() { output_.reset(); }
    bool has_open_output() const { return output_.has_value(); }
    std::uint64_t stream_open_count() const { return opened_; }

private:
    qv::expected<StreamStats, std::string> play_locked(const platform::HostDevice& device,
                                                       const std::shared_ptr<StreamingAudio>& buffer,
                                                       const std::function<void()>& on_start,
                                                       const std::optional<std::string>& trace_id);
    qv::expected<void, std::string> ensure_output(const platform::HostDevice& device);

    std::shared_ptr<platform::AudioHost> host_;
    Limits limits_;
    std::optional<OpenOutput> output_;
    std::uint64_t opened_ = 0;
};

}  // namespace qv::translation
