#pragma once
// RecordingState: the shared state of one recording. It holds the recording and paused flags with the
// clocks the durations come from, the gate every capture chunk passes on its way to the pipeline (it
// drops chunks while paused), and the audio-error budget: each failure is reported as an AudioError,
// counted, logged, forwarded to the error callback, and closes the gate at the tenth recoverable error,
// the fifteenth of any kind, or at once for a non-recoverable kind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_chunk.hpp"
#include "audio/devices/audio_device.hpp"
#include "rt/channel.hpp"
#include "util/expected.hpp"
#include "util/guarded.hpp"

namespace qv::audio {

enum class AudioError : std::uint8_t {
    DeviceDisconnected = 0,
    StreamFailed = 1,
    ProcessingFailed = 2,
    TranscriptionFailed = 3,
    ChannelClosed = 4,
    InitializationFailed = 5,
    ConfigurationError = 6,
    PermissionDenied = 7,
    BufferOverflow = 8,
    SampleRateUnsupported = 9,
};

std::string_view to_string(AudioError e);  // the kind's name, as logs print it
std::string_view user_text(AudioError e);  // what the UI is told
bool is_recoverable(AudioError e);

struct RecordingStats {
    std::uint64_t chunks_sent = 0;
    std::optional<std::chrono::steady_clock::time_point> last_chunk_time;
};

// A queue of reusable sample buffers; only created and cleared.
class AudioBufferPool {
public:
    AudioBufferPool(std::size_t max_buffers, std::size_t buffer_size)
        : max_buffers_(max_buffers), buffer_size_(buffer_size) {}
    void clear();
    std::size_t size() const;

private:
    std::size_t max_buffers_;
    std::size_t buffer_size_;
    mutable std::mutex lock_;
    std::deque<std::vector<float>> buffers_;  // guarded by lock_
};

using AudioSender = rt::Channel<AudioChunk>;
using ErrorCallback = std::function<void(AudioError)>;
using SharedDevice = std::shared_ptr<const devices::AudioDevice>;
// Sees every capture chunk that passes the gate, on the capturing thread, before it is sent on.
using ChunkTap = std::function<void(const AudioChunk&)>;

class RecordingState {
public:
    static std::shared_ptr<RecordingState> create() { return std::make_shared<RecordingState>(); }
    RecordingState();

    void start_recording();
    void stop_recording();
    qv::expected<void, std::string> pause_recording();
    qv::expected<void, std::string> resume_recording();

    bool is_recording() const { return is_recording_.load(std::memory_order_acquire); }
    bool is_paused() const { return is_paused_.load(std::memory_order_acquire); }
    bool own_audio_excluded() const { return own_audio_excluded_.load(std::memory_order_acquire); }
    void set_own_audio_excluded(bool v) { own_audio_excluded_.store(v, std::memory_order_release); }

    qv::expected<void, std::string> send_audio_chunk(AudioChunk chunk);
    // The level meter's view of the capture: one tap at a time, none to remove it. The tap runs with
    // its lock held and must only record what it sees.
    void set_chunk_tap(ChunkTap tap);
    void set_audio_sender(AudioSender sender);

    SharedDevice get_microphone_device() const;
    SharedDevice get_system_device() const;
    void set_microphone_device(SharedDevice d);
    void set_system_device(SharedDevice d);

    // The callback runs with its lock held, on the reporting thread: it must not call back into
    // report_error, set_error_callback or cleanup of this state.
    void set_error_callback(ErrorCallback cb);
    void report_error(AudioError error);
    bool has_fatal_error() const;
    std::optional<AudioError> last_error() const;
    std::uint32_t error_count() const { return error_count_.load(); }

    std::optional<double> get_recording_duration() const;
    double get_total_pause_duration() const;
    std::optional<double> get_current_pause_duration() const;
    std::optional<double> get_active_recording_duration() const;
    RecordingStats get_stats() const;

    void cleanup();

private:
    std::atomic<bool> is_recording_{false};
    std::atomic<bool> is_paused_{false};
    std::atomic<bool> own_audio_excluded_{false};
    mutable std::mutex sender_lock_;  // guards audio_sender_; held while a chunk is tapped and counted
    std::optional<AudioSender> audio_sender_;
    std::mutex tap_lock_;  // guards chunk_tap_; taken after sender_lock_
    ChunkTap chunk_tap_;
    qv::Guarded<SharedDevice> microphone_device_;
    qv::Guarded<SharedDevice> system_device_;
    qv::Guarded<std::optional<std::chrono::steady_clock::time_point>> recording_start_;
    qv::Guarded<std::optional<std::chrono::steady_clock::time_point>> pause_start_;
    qv::Guarded<std::chrono::steady_clock::duration> total_pause_;
    std::atomic<std::uint32_t> error_count_{0};
    std::atomic<std::uint32_t> recoverable_error_count_{0};
    qv::Guarded<std::optional<AudioError>> last_error_;
    mutable std::mutex callback_lock_;  // guards error_callback_
    ErrorCallback error_callback_;
    qv::Guarded<RecordingStats> stats_;
    AudioBufferPool buffer_pool_{16, 48000};
};

}  // namespace qv::audio
